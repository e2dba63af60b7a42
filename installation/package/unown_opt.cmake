# The package owns the app's folder below /opt, never /opt itself: dpkg removes a folder that only
# removed packages owned once it is empty, and /opt belongs to the system (base-files makes it).
# CPack puts every parent folder into the package's data, so ./opt/ is taken out again here.
#
# Run by CPack after it made the package (CPACK_POST_BUILD_SCRIPTS, CPACK_PACKAGE_FILES), or on
# one package file with: cmake -DPACKAGE=FILE -P unown_opt.cmake
foreach(package IN LISTS CPACK_PACKAGE_FILES PACKAGE)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(work "${package}.parts")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}")
  execute_process(COMMAND ar x "${package}" WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB data RELATIVE "${work}" "${work}/data.tar.*")
  if(NOT data STREQUAL "data.tar.gz")
    message(FATAL_ERROR "${package}: expected data.tar.gz, found '${data}'")
  endif()
  # Every member but ./opt/, in the order and with the modes and dates it had, owned by root.
  file(MAKE_DIRECTORY "${work}/tree")
  execute_process(COMMAND tar -xpzf ../data.tar.gz WORKING_DIRECTORY "${work}/tree" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND tar -tzf data.tar.gz WORKING_DIRECTORY "${work}" OUTPUT_VARIABLE members
    COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "(^|\n)[.]/opt/\n" "\\1" members "${members}")
  file(WRITE "${work}/members" "${members}")
  file(REMOVE "${work}/data.tar.gz")
  execute_process(COMMAND tar -C tree --no-recursion --verbatim-files-from -T members --owner=root:0 --group=root:0
    --format=gnu -cf data.tar WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND gzip -9n data.tar WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${package}")
  # The members in the order dpkg requires; deterministic: no dates, owners or modes of the build.
  execute_process(COMMAND ar rcD "${package}" debian-binary control.tar.gz data.tar.gz WORKING_DIRECTORY "${work}"
    COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${work}")
endforeach()
