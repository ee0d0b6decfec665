# For libjxl 0.7's CMake, built for its decoder library (libjxl_dec) only:
# it asks for lcms2 at configure time for the encoder's colour management,
# which is never built, and the decoder does not use. The target stands in
# for lcms2; a link that used it would fail on the missing library below,
# never pick up another lcms2.
add_library(lcms2 INTERFACE IMPORTED GLOBAL)
set_property(TARGET lcms2 PROPERTY INTERFACE_LINK_LIBRARIES lcms2-not-built-for-the-jxl-decoder)
set(LCMS2_FOUND TRUE)
set(LCMS2_VERSION 2.13)
