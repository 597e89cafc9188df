# Warnings are errors for everything we write.
function(quorinth_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror -Wshadow=local
                                           -Wnon-virtual-dtor -Wimplicit-fallthrough)
endfunction()

# quorinth_module(NAME SOURCES ... [DEPS ...]): one library per module folder.
function(quorinth_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    # A module that is only headers so far.
    add_library(quorinth_${name} INTERFACE)
    target_include_directories(quorinth_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(quorinth_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(quorinth_${name} STATIC ${ARG_SOURCES})
  target_include_directories(quorinth_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(quorinth_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  quorinth_warnings(quorinth_${name})
endfunction()

# quorinth_test(NAME SOURCES ... DEPS ... [LABELS ...]): one GoogleTest binary registered with CTest.
function(quorinth_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # Helpers shared by test folders ("support/deadline.h").
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  quorinth_warnings(${name})
  if(ARG_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 120)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
endfunction()

# Adds every child folder that has a CMakeLists.txt, in name order: a new module
# or test folder needs no edit elsewhere. With ONLY, just the folders named
# there (the Windows cross-build's subset).
function(quorinth_add_child_dirs)
  cmake_parse_arguments(ARG "" "" "ONLY" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(DEFINED ARG_ONLY AND NOT child IN_LIST ARG_ONLY)
      continue()
    endif()
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# quorinth_ocr_runtime(TARGET): an executable that recognises text finds the
# engine library through an rpath to its own folder (where an installation puts
# the library) and the converted models in "models" beside itself.
function(quorinth_ocr_runtime target)
  set_target_properties(${target} PROPERTIES BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
  add_dependencies(${target} quorinth_ocr_models)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${QUORINTH_OCR_MODELS_DIR} $<TARGET_FILE_DIR:${target}>/models
    VERBATIM)
endfunction()
