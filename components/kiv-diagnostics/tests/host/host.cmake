# Programs that use the library as a host does: through the public headers and the shared
# library (on Windows its import library) only, with a logging library that throws on request
# (ThrowingLogger.cpp). Included from the directory that defines kivdiagnostics.
set(kiv_host_src ${CMAKE_CURRENT_LIST_DIR})
if(WIN32)
  if(KIV_WIN32_STATIC_RUNTIME)
    # With a runtime in every module an exception cannot pass from one DLL to another, so the
    # throwing logger would end these programs; they test the default build.
    return()
  endif()
  # A folder of their own, where the test logger is the kivlogger.dll that kivdiagnostics.dll
  # loads: beside it, copies of kivdiagnostics.dll and the runtime DLLs.
  set(kiv_host_dir ${PROJECT_BINARY_DIR}/host-bin)
  add_library(kivhost_logger SHARED ${kiv_host_src}/ThrowingLogger.cpp)
  set_target_properties(kivhost_logger PROPERTIES OUTPUT_NAME kivlogger PREFIX ""
                        RUNTIME_OUTPUT_DIRECTORY ${kiv_host_dir}
                        ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/host-logger)
  target_compile_definitions(kivhost_logger PRIVATE KIVLOGGER_BUILDING)
  target_include_directories(kivhost_logger PRIVATE
                             $<TARGET_PROPERTY:kivlogger,INTERFACE_INCLUDE_DIRECTORIES>)
  kiv_target_warnings(kivhost_logger)
  add_custom_target(kivhost_folder
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:kivdiagnostics>
            ${KIV_WIN32_RUNTIME_DLLS} ${kiv_host_dir}
    DEPENDS kivdiagnostics kivhost_logger VERBATIM)
  set(kiv_host_sources ${kiv_host_src}/HostSupport.cpp ${kiv_host_src}/HostMemoryWin32.cpp)
else()
  # The programs define the logging functions themselves, which override the logging library's.
  set(kiv_host_sources ${kiv_host_src}/HostSupport.cpp ${kiv_host_src}/HostMemoryPosix.cpp
                       ${kiv_host_src}/ThrowingLogger.cpp)
endif()

# Sets up a host program: kivdiagnostics only, and on Windows the folder above.
function(kiv_host_program target)
  target_link_libraries(${target} PRIVATE kivdiagnostics)
  target_include_directories(${target} PRIVATE ${kiv_host_src}
                             $<TARGET_PROPERTY:kivlogger,INTERFACE_INCLUDE_DIRECTORIES>)
  if(WIN32)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${kiv_host_dir})
    add_dependencies(${target} kivhost_folder)
  endif()
endfunction()

# The C interface from C99, with every warning an error whatever KIV_WERROR says.
add_executable(CInterfaceTest ${kiv_host_src}/CInterfaceTest.c ${kiv_host_sources})
set_target_properties(CInterfaceTest PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
                                                C_EXTENSIONS OFF)
target_compile_options(CInterfaceTest PRIVATE
                       $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -pedantic -Werror>
                       $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic>)
kiv_host_program(CInterfaceTest)
target_include_directories(CInterfaceTest PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
add_test(NAME CInterfaceTest.EveryFunctionFromC99 COMMAND CInterfaceTest)
set_tests_properties(CInterfaceTest.EveryFunctionFromC99 PROPERTIES TIMEOUT 300)

# The C++ interface: the standard exceptions reach the host's handlers.
kiv_add_gtest(HostExceptionTest SOURCES ${kiv_host_src}/HostExceptionTest.cpp ${kiv_host_sources}
              LIBS kivdiagnostics TIMEOUT 300)
kiv_host_program(HostExceptionTest)
