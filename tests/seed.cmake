# The seeding tool of the page tests and the gallery: meetings written into a data folder with the
# library's own code (see tests/tools/seed_library.cpp).
add_executable(seed_library ${CMAKE_CURRENT_SOURCE_DIR}/tools/seed_library.cpp)
set_target_properties(seed_library PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/tools)
target_link_libraries(seed_library PRIVATE qv_core)
# The library benchmark writes its library with the seeding tool and answers through the front.
if(TARGET meetings_bench)
  add_dependencies(meetings_bench seed_library quenlivar_loopback_front)
endif()
