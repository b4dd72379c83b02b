# The C++ runtime of the MinGW-w64 build (included before the first target).
#
# By default every DLL and program links the runtime's own DLLs (libstdc++-6.dll, libgcc's
# libgcc_s_dw2-1.dll on i686 or libgcc_s_seh-1.dll on x86-64, libwinpthread-1.dll): an exception
# thrown in one module and caught in another needs one unwinder and one C++ library for both.
# With a runtime linked into each module, each registers its unwind tables with its own copy of
# libgcc, so an exception that leaves a DLL cannot be caught by the host and ends the process.
# The three DLLs are copied, stripped, beside the programs of the build and installed beside the
# libraries.
#
# KIV_WIN32_STATIC_RUNTIME=ON links the runtime into every module instead (-static): DLLs that
# import only system DLLs, for hosts that use only the C interface, which lets no exception out.
# Never -static-libstdc++ with a shared libgcc: exceptions are caught then, but the error
# categories of std::system_error and std::uncaught_exceptions() differ between modules.
if(NOT (WIN32 AND MINGW))
  return()
endif()

option(KIV_WIN32_STATIC_RUNTIME "Link the MinGW runtime into every DLL and program" OFF)
# Earlier versions of the toolchain file put -static into these flags, which a build folder
# configured then keeps in its cache; the option decides now.
foreach(kiv_kind EXE SHARED MODULE)
  if("${CMAKE_${kiv_kind}_LINKER_FLAGS}" STREQUAL "-static")
    message(STATUS "CMAKE_${kiv_kind}_LINKER_FLAGS: dropping the cached -static of an earlier "
                   "toolchain file (KIV_WIN32_STATIC_RUNTIME decides)")
    set(CMAKE_${kiv_kind}_LINKER_FLAGS "" CACHE STRING "Linker flags" FORCE)
  endif()
endforeach()
set(KIV_WIN32_RUNTIME_DLLS "")
if(KIV_WIN32_STATIC_RUNTIME)
  add_link_options(-static)
  return()
endif()

if(CMAKE_RUNTIME_OUTPUT_DIRECTORY)
  set(kiv_runtime_dir ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
else()
  set(kiv_runtime_dir ${PROJECT_BINARY_DIR})
endif()
file(MAKE_DIRECTORY ${kiv_runtime_dir})

if(NOT CMAKE_STRIP)
  message(FATAL_ERROR "no strip for ${CMAKE_CXX_COMPILER}: set CMAKE_STRIP")
endif()

# libgcc's DLL is named after its unwinder: DWARF-2 tables on i686, the system's SEH on x86-64.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(kiv_libgcc_dll libgcc_s_seh-1.dll)
else()
  set(kiv_libgcc_dll libgcc_s_dw2-1.dll)
endif()
foreach(kiv_dll libstdc++-6.dll ${kiv_libgcc_dll} libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${kiv_dll}
                  OUTPUT_VARIABLE kiv_dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${kiv_dll_path}" OR NOT EXISTS "${kiv_dll_path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know ${kiv_dll}; set "
                        "KIV_WIN32_STATIC_RUNTIME=ON to link the runtime statically")
  endif()
  set(kiv_dll_copy ${kiv_runtime_dir}/${kiv_dll})
  if(NOT EXISTS ${kiv_dll_copy} OR ${kiv_dll_path} IS_NEWER_THAN ${kiv_dll_copy})
    execute_process(COMMAND ${CMAKE_STRIP} --strip-unneeded -o ${kiv_dll_copy} ${kiv_dll_path}
                    RESULT_VARIABLE kiv_strip_result)
    if(NOT kiv_strip_result EQUAL 0)
      message(FATAL_ERROR "could not strip ${kiv_dll_path} into ${kiv_runtime_dir}")
    endif()
  endif()
  list(APPEND KIV_WIN32_RUNTIME_DLLS ${kiv_dll_copy})
endforeach()
install(FILES ${KIV_WIN32_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
