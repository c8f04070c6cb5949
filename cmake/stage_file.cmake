# Stages one file of the app bundle: SOURCE is copied beside DESTINATION and renamed over it, so
# the staged file is never missing or partly written. A test or a running app that starts the
# staged program while the build stages it again gets the old one or the new one, whole.
#
#   cmake -DSOURCE=<file> -DDESTINATION=<file> -P stage_file.cmake
if(NOT DEFINED SOURCE OR NOT DEFINED DESTINATION)
  message(FATAL_ERROR "stage_file.cmake needs -DSOURCE=<file> and -DDESTINATION=<file>.")
endif()
get_filename_component(folder "${DESTINATION}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
set(partial "${DESTINATION}.staging")
file(COPY_FILE "${SOURCE}" "${partial}")
file(RENAME "${partial}" "${DESTINATION}")
