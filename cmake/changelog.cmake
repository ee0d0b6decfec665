# Reads this version's entry from CHANGELOG.md, so that a release's date and
# notes are written once. Sets WHITEMATTE_RELEASE_DATE (YYYY-MM-DD) and
# WHITEMATTE_RELEASE_NOTES (the entry's Markdown, without its heading).
set(changelog_file "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${changelog_file}")
file(READ "${changelog_file}" changelog)

string(REPLACE "." "\\." version_pattern "${PROJECT_VERSION}")
set(date_pattern "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]")
if(NOT changelog MATCHES "\n## \\[${version_pattern}\\] - (${date_pattern})\n(.*)")
  message(FATAL_ERROR
    "CHANGELOG.md has no entry for version ${PROJECT_VERSION}: add a heading "
    "\"## [${PROJECT_VERSION}] - YYYY-MM-DD\" with its changes.")
endif()
set(WHITEMATTE_RELEASE_DATE "${CMAKE_MATCH_1}")
set(notes "${CMAKE_MATCH_2}")
string(FIND "${notes}" "\n## " next_entry)
if(next_entry GREATER -1)
  string(SUBSTRING "${notes}" 0 ${next_entry} notes)
endif()
string(STRIP "${notes}" WHITEMATTE_RELEASE_NOTES)
if(WHITEMATTE_RELEASE_NOTES STREQUAL "")
  message(FATAL_ERROR "CHANGELOG.md: the entry for ${PROJECT_VERSION} lists no changes.")
endif()
