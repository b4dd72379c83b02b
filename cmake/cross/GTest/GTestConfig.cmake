# GoogleTest for cross builds (see KivMingwToolchain.cmake): find_package(GTest) lands here and
# gets GoogleTest built from its sources with the cross toolchain, so the project's own
# find_package call stays the same for host and cross builds.
get_filename_component(kiv_cmake_dir ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
get_filename_component(kiv_cmake_dir ${kiv_cmake_dir} DIRECTORY)
include(${kiv_cmake_dir}/KivCrossGTest.cmake)
set(GTest_FOUND TRUE)
