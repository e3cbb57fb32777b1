# Build step: installs the page's npm packages with `npm ci` when the lock file is newer than what
# node_modules holds (npm writes node_modules/.package-lock.json at every install).
#   cmake -DNPM=<npm> -DWEB=<web folder> -P web_install.cmake
if(EXISTS ${WEB}/node_modules/.package-lock.json
   AND ${WEB}/node_modules/.package-lock.json IS_NEWER_THAN ${WEB}/package-lock.json)
  return()
endif()
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${WEB} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${WEB}")
endif()
