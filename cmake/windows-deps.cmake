# Static libjpeg-turbo, libpng, libdeflate, libwebp, giflib, libtiff, libheif
# (with dav1d and libde265), OpenJPEG, libjxl's decoder (with highway and
# brotli) and zlib for a cross build to Windows.
#
# Use after project(), in a build configured with one of the toolchain files
# beside this one (toolchain-mingw-i686.cmake, toolchain-mingw-x86_64.cmake):
#
#   if(CMAKE_CROSSCOMPILING AND WIN32)
#     include(cmake/windows-deps.cmake)
#   endif()
#   find_package(ZLIB REQUIRED)
#   find_package(PNG REQUIRED)
#   find_package(JPEG REQUIRED)
#   target_link_libraries(app PRIVATE PNG::PNG JPEG::JPEG ZLIB::ZLIB)
#   windows_deps_link_static(app)
#
# At configure time it runs build-windows-deps.sh (beside this file) to
# build libjpeg-turbo, libpng, libdeflate, libwebp, giflib, libtiff, dav1d,
# libde265, libheif, OpenJPEG, brotli, highway and libjxl from Debian's
# source packages into WINDOWS_DEPS_PREFIX,
# unless they are there already, and then points the find modules at the
# static libraries: JPEG::JPEG, PNG::PNG, GIF::GIF and TIFF::TIFF resolve to
# the prefix's libjpeg.a, libpng16.a, libgif.a and libtiff.a,
# LIBDEFLATE_LIBRARY, WEBP_LIBRARY, WEBPDEMUX_LIBRARY and LIBHEIF_LIBRARY to
# its libdeflate.a, libwebp.a, libwebpdemux.a and libheif.a, ZLIB::ZLIB to the
# MinGW sysroot's libz.a (not libz.dll.a, which would need zlib1.dll at run
# time).
#
# A static library does not bring the libraries it needs; these variables
# list them, to link after it (empty in a build for any other system):
#   WINDOWS_DEPS_TIFF_LIBRARIES    after TIFF::TIFF: libjpeg.a, libz.a
#   WINDOWS_DEPS_HEIF_LIBRARIES    after LIBHEIF_LIBRARY: libde265.a, libdav1d.a
#   WINDOWS_DEPS_HEIF_DEFINITIONS  for the users of libheif/heif.h:
#                                  LIBHEIF_STATIC_BUILD
# and for OpenJPEG and libjxl, whose find modules and pkg-config files do
# not apply here, the whole of each:
#   WINDOWS_DEPS_OPENJPEG_INCLUDE_DIRS  <prefix>/include/openjpeg-2.5 (openjpeg.h)
#   WINDOWS_DEPS_OPENJPEG_LIBRARIES     libopenjp2.a
#   WINDOWS_DEPS_OPENJPEG_DEFINITIONS   OPJ_STATIC
#   WINDOWS_DEPS_JXL_INCLUDE_DIRS       <prefix>/include (jxl/decode.h)
#   WINDOWS_DEPS_JXL_LIBRARIES          in link order: libjxl_dec.a (the
#                                       decoder only), libhwy.a,
#                                       libbrotlidec-static.a,
#                                       libbrotlicommon-static.a
#   WINDOWS_DEPS_JXL_DEFINITIONS        JXL_STATIC_DEFINE
#
# Cache variables:
#   WINDOWS_DEPS_PREFIX        where the libraries go (default: <build>/deps)
#   WINDOWS_DEPS_SOURCE_CACHE  where the Debian source packages are
#                              downloaded (default: inside the deps work
#                              folder); share one between build folders to
#                              download them once.
#
# The script keeps each finished build in a cache outside the build folder,
# $WHITEMATTE_CACHE/windows-deps (default ~/.cache/whitematte/windows-deps),
# and links WINDOWS_DEPS_PREFIX to it; WHITEMATTE_CACHE set but empty builds
# into WINDOWS_DEPS_PREFIX itself. See build-windows-deps.sh.

include_guard(GLOBAL)

if(NOT (CMAKE_CROSSCOMPILING AND WIN32))
  message(FATAL_ERROR "windows-deps.cmake is for cross builds to Windows only")
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$")
  set(_wd_arch i686)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(_wd_arch x86_64)
else()
  message(FATAL_ERROR "windows-deps.cmake: unsupported CMAKE_SYSTEM_PROCESSOR "
                      "'${CMAKE_SYSTEM_PROCESSOR}' (expected i686 or x86_64)")
endif()
if(NOT DEFINED MINGW_SYSROOT)  # set by our toolchain files
  set(MINGW_SYSROOT /usr/${_wd_arch}-w64-mingw32)
endif()

set(WINDOWS_DEPS_PREFIX "${CMAKE_BINARY_DIR}/deps" CACHE PATH
    "Install prefix of the static Windows libraries built from Debian sources")
set(WINDOWS_DEPS_SOURCE_CACHE "" CACHE PATH
    "Download folder for the Debian source packages (empty: inside the build folder)")

set(_wd_script "${CMAKE_CURRENT_LIST_DIR}/build-windows-deps.sh")
set(_wd_build_files
    "${_wd_script}"
    "${CMAKE_CURRENT_LIST_DIR}/debian-sources.sh"
    "${CMAKE_CURRENT_LIST_DIR}/build-steps.sh"
    "${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake"
    "${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-${_wd_arch}.cmake"
    "${CMAKE_CURRENT_LIST_DIR}/jxl-decoder/FindLCMS2.cmake"
    "${CMAKE_CURRENT_LIST_DIR}/debian-revisions")
# Our patches of Debian's sources: a new or changed one rebuilds its library.
file(GLOB _wd_patches CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/patches/*/*.patch")
list(APPEND _wd_build_files ${_wd_patches})
set(_wd_libs "${WINDOWS_DEPS_PREFIX}/lib/libjpeg.a"
             "${WINDOWS_DEPS_PREFIX}/lib/libpng16.a"
             "${WINDOWS_DEPS_PREFIX}/lib/libdeflate.a"
             "${WINDOWS_DEPS_PREFIX}/lib/libwebp.a"
             "${WINDOWS_DEPS_PREFIX}/lib/libwebpdemux.a"
             "${WINDOWS_DEPS_PREFIX}/lib/libgif.a"
             "${WINDOWS_DEPS_PREFIX}/lib/libtiff.a"
             "${WINDOWS_DEPS_PREFIX}/lib/libdav1d.a"
             "${WINDOWS_DEPS_PREFIX}/lib/libde265.a"
             "${WINDOWS_DEPS_PREFIX}/lib/libheif.a"
             "${WINDOWS_DEPS_PREFIX}/lib/libopenjp2.a"
             "${WINDOWS_DEPS_PREFIX}/lib/libjxl_dec.a"
             "${WINDOWS_DEPS_PREFIX}/lib/libhwy.a"
             "${WINDOWS_DEPS_PREFIX}/lib/libbrotlidec-static.a"
             "${WINDOWS_DEPS_PREFIX}/lib/libbrotlicommon-static.a")
# Written after the script succeeded, outside the prefix, which may be a
# link into the cache of library builds that other build folders share; the
# script has its own finer stamps. It holds the cache settings: other ones
# run the script again.
set(_wd_done "${WINDOWS_DEPS_PREFIX}-build/done-${_wd_arch}")
set(_wd_cache_env "WHITEMATTE_CACHE=$ENV{WHITEMATTE_CACHE} XDG_CACHE_HOME=$ENV{XDG_CACHE_HOME} HOME=$ENV{HOME}")
if(DEFINED ENV{WHITEMATTE_CACHE})
  string(APPEND _wd_cache_env " (set)")
endif()

# Editing the build files re-runs CMake, and with it the check below.
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY
             CMAKE_CONFIGURE_DEPENDS ${_wd_build_files})

set(_wd_run FALSE)
if(EXISTS "${_wd_done}")
  file(READ "${_wd_done}" _wd_done_env)
  if(NOT _wd_done_env STREQUAL _wd_cache_env)
    set(_wd_run TRUE)
  endif()
else()
  set(_wd_run TRUE)
endif()
foreach(_wd_file IN LISTS _wd_libs)
  if(NOT EXISTS "${_wd_file}")
    set(_wd_run TRUE)
  endif()
endforeach()
foreach(_wd_file IN LISTS _wd_build_files)
  if("${_wd_file}" IS_NEWER_THAN "${_wd_done}")
    set(_wd_run TRUE)
  endif()
endforeach()

if(_wd_run)
  message(STATUS "Building the Windows ${_wd_arch} libraries into ${WINDOWS_DEPS_PREFIX}")
  set(_wd_env)
  if(WINDOWS_DEPS_SOURCE_CACHE)
    set(_wd_env "WINDOWS_DEPS_SOURCE_CACHE=${WINDOWS_DEPS_SOURCE_CACHE}")
  endif()
  file(REMOVE "${_wd_done}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env ${_wd_env}
            bash "${_wd_script}" ${_wd_arch} "${WINDOWS_DEPS_PREFIX}"
                 "${WINDOWS_DEPS_PREFIX}-build"
    RESULT_VARIABLE _wd_result)
  if(NOT _wd_result EQUAL 0)
    message(FATAL_ERROR
      "Building the Windows libraries failed (${_wd_result}); the messages "
      "above say which step, the logs are in ${WINDOWS_DEPS_PREFIX}-build/logs")
  endif()
  file(WRITE "${_wd_done}" "${_wd_cache_env}")
endif()

# Search our prefix before the MinGW sysroot, and treat it as a find root
# (the toolchain lets find_* look only inside the roots).
list(PREPEND CMAKE_PREFIX_PATH "${WINDOWS_DEPS_PREFIX}")
list(PREPEND CMAKE_FIND_ROOT_PATH "${WINDOWS_DEPS_PREFIX}")
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)

# Pin the exact files, so that FindJPEG/FindPNG/FindZLIB cannot pick an
# import library or a Linux header.
set(ZLIB_USE_STATIC_LIBS ON)
set(JPEG_INCLUDE_DIR "${WINDOWS_DEPS_PREFIX}/include" CACHE PATH "")
set(JPEG_LIBRARY_RELEASE "${WINDOWS_DEPS_PREFIX}/lib/libjpeg.a" CACHE FILEPATH "")
set(PNG_PNG_INCLUDE_DIR "${WINDOWS_DEPS_PREFIX}/include" CACHE PATH "")
set(PNG_LIBRARY_RELEASE "${WINDOWS_DEPS_PREFIX}/lib/libpng16.a" CACHE FILEPATH "")
set(LIBDEFLATE_INCLUDE_DIR "${WINDOWS_DEPS_PREFIX}/include" CACHE PATH "")
set(LIBDEFLATE_LIBRARY "${WINDOWS_DEPS_PREFIX}/lib/libdeflate.a" CACHE FILEPATH "")
set(GIF_INCLUDE_DIR "${WINDOWS_DEPS_PREFIX}/include" CACHE PATH "")
set(GIF_LIBRARY "${WINDOWS_DEPS_PREFIX}/lib/libgif.a" CACHE FILEPATH "")
set(WEBP_INCLUDE_DIR "${WINDOWS_DEPS_PREFIX}/include" CACHE PATH "")
set(WEBP_LIBRARY "${WINDOWS_DEPS_PREFIX}/lib/libwebp.a" CACHE FILEPATH "")
set(WEBPDEMUX_LIBRARY "${WINDOWS_DEPS_PREFIX}/lib/libwebpdemux.a" CACHE FILEPATH "")
set(ZLIB_INCLUDE_DIR "${MINGW_SYSROOT}/include" CACHE PATH "")
set(ZLIB_LIBRARY_RELEASE "${MINGW_SYSROOT}/lib/libz.a" CACHE FILEPATH "")
set(TIFF_INCLUDE_DIR "${WINDOWS_DEPS_PREFIX}/include" CACHE PATH "")
set(TIFF_LIBRARY_RELEASE "${WINDOWS_DEPS_PREFIX}/lib/libtiff.a" CACHE FILEPATH "")
set(LIBHEIF_INCLUDE_DIR "${WINDOWS_DEPS_PREFIX}/include" CACHE PATH "")
set(LIBHEIF_LIBRARY "${WINDOWS_DEPS_PREFIX}/lib/libheif.a" CACHE FILEPATH "")
# libtiff's JPEG, old-JPEG, Deflate and pixarlog codecs.
set(WINDOWS_DEPS_TIFF_LIBRARIES "${JPEG_LIBRARY_RELEASE}" "${ZLIB_LIBRARY_RELEASE}")
# libheif's HEIC and AVIF decoders. Without LIBHEIF_STATIC_BUILD, heif.h
# declares its functions dllimport (1.15: for MSVC only); defined anyway, so
# that the header is always read as the static library's.
set(WINDOWS_DEPS_HEIF_LIBRARIES "${WINDOWS_DEPS_PREFIX}/lib/libde265.a"
                                "${WINDOWS_DEPS_PREFIX}/lib/libdav1d.a")
set(WINDOWS_DEPS_HEIF_DEFINITIONS LIBHEIF_STATIC_BUILD)
# Without OPJ_STATIC and JXL_STATIC_DEFINE, openjpeg.h and jxl/jxl_export.h
# declare the functions dllimport.
set(WINDOWS_DEPS_OPENJPEG_INCLUDE_DIRS "${WINDOWS_DEPS_PREFIX}/include/openjpeg-2.5")
set(WINDOWS_DEPS_OPENJPEG_LIBRARIES "${WINDOWS_DEPS_PREFIX}/lib/libopenjp2.a")
set(WINDOWS_DEPS_OPENJPEG_DEFINITIONS OPJ_STATIC)
set(WINDOWS_DEPS_JXL_INCLUDE_DIRS "${WINDOWS_DEPS_PREFIX}/include")
set(WINDOWS_DEPS_JXL_LIBRARIES "${WINDOWS_DEPS_PREFIX}/lib/libjxl_dec.a"
                               "${WINDOWS_DEPS_PREFIX}/lib/libhwy.a"
                               "${WINDOWS_DEPS_PREFIX}/lib/libbrotlidec-static.a"
                               "${WINDOWS_DEPS_PREFIX}/lib/libbrotlicommon-static.a")
set(WINDOWS_DEPS_JXL_DEFINITIONS JXL_STATIC_DEFINE)
foreach(_wd_var JPEG_LIBRARY_RELEASE PNG_LIBRARY_RELEASE LIBDEFLATE_LIBRARY GIF_LIBRARY
                WEBP_LIBRARY WEBPDEMUX_LIBRARY ZLIB_LIBRARY_RELEASE TIFF_LIBRARY_RELEASE
                LIBHEIF_LIBRARY)
  if(NOT EXISTS "${${_wd_var}}" OR "${${_wd_var}}" MATCHES "\\.dll\\.a$"
     OR NOT "${${_wd_var}}" MATCHES "\\.a$")
    message(FATAL_ERROR "windows-deps.cmake: ${_wd_var} is '${${_wd_var}}', "
                        "expected an existing static library (.a)")
  endif()
endforeach()
foreach(_wd_file IN LISTS WINDOWS_DEPS_TIFF_LIBRARIES WINDOWS_DEPS_HEIF_LIBRARIES
                          WINDOWS_DEPS_OPENJPEG_LIBRARIES WINDOWS_DEPS_JXL_LIBRARIES)
  if(NOT EXISTS "${_wd_file}" OR "${_wd_file}" MATCHES "\\.dll\\.a$"
     OR NOT "${_wd_file}" MATCHES "\\.a$")
    message(FATAL_ERROR "windows-deps.cmake: '${_wd_file}' in WINDOWS_DEPS_*_LIBRARIES "
                        "is not an existing static library (.a)")
  endif()
endforeach()

# pkg-config, if the project uses it: only our prefix and the sysroot.
# PKG_CONFIG_LIBDIR replaces the default search path (PKG_CONFIG_PATH
# would only come before the build machine's .pc files).
set(ENV{PKG_CONFIG_LIBDIR}
    "${WINDOWS_DEPS_PREFIX}/lib/pkgconfig:${MINGW_SYSROOT}/lib/pkgconfig")

# Links TARGET so that the .exe needs no MinGW DLLs (libgcc, libstdc++,
# libwinpthread) next to it; 32-bit builds may also use up to 4 GiB of
# address space on 64-bit Windows.
function(windows_deps_link_static target)
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    target_link_options(${target} PRIVATE -Wl,--large-address-aware)
  endif()
endfunction()

unset(_wd_arch)
unset(_wd_script)
unset(_wd_build_files)
unset(_wd_libs)
unset(_wd_done)
unset(_wd_done_env)
unset(_wd_cache_env)
unset(_wd_run)
unset(_wd_env)
unset(_wd_file)
unset(_wd_result)
unset(_wd_var)
