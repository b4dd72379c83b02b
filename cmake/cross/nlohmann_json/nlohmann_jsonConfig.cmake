# nlohmann_json for cross builds (see KivMingwToolchain.cmake). The library is header-only, so
# the host's headers (package nlohmann-json3-dev) serve the target as well; but the host's own
# package would put all of /usr/include on the cross compiler's include path, where glibc's
# headers could stand in for the target's. So the target sees a directory that holds nothing but
# a link to the host's nlohmann/ headers.
set(kiv_json_headers /usr/include/nlohmann)
if(NOT EXISTS ${kiv_json_headers}/json.hpp)
  set(nlohmann_json_FOUND FALSE)
  set(nlohmann_json_NOT_FOUND_MESSAGE "no ${kiv_json_headers}/json.hpp: install nlohmann-json3-dev")
  return()
endif()
if(NOT TARGET nlohmann_json::nlohmann_json)
  set(kiv_json_include ${CMAKE_BINARY_DIR}/_deps/nlohmann_json/include)
  file(MAKE_DIRECTORY ${kiv_json_include})
  if(NOT EXISTS ${kiv_json_include}/nlohmann)
    file(CREATE_LINK ${kiv_json_headers} ${kiv_json_include}/nlohmann SYMBOLIC)
  endif()
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${kiv_json_include})
endif()
set(nlohmann_json_FOUND TRUE)
