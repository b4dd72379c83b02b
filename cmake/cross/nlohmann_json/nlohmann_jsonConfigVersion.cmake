# The host's version file: the library is header-only, so the host's copy fits the target too.
include(/usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake)
