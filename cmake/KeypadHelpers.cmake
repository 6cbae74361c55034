# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 keypad-sim developers
# Helpers the build's directories share: which built programs a test or the
# benchmark runs, the labels tests are sorted by, and the manual pages made
# from the programs' own --help.

# The kinds of test, from fast to slow and from harmless to intrusive:
#   unit     in this process only (real pseudo-terminals and windows included)
#   process  child processes: the built programs, or a third-party client
#   x11      needs a real X server (Xvfb)
#   system   the package, and whatever changes the machine
set(KEYPAD_TEST_LABELS unit process x11 system)

# keypad_use_programs(TARGET PROGRAM...): TARGET runs these built programs.
# Each is built first, and its path is the define NAME_BINARY, the program's
# name in capitals with "-" as "_" (keypad-sim: KEYPAD_SIM_BINARY).
function(keypad_use_programs target)
  foreach(program IN LISTS ARGN)
    string(TOUPPER "${program}_BINARY" define)
    string(REPLACE "-" "_" define "${define}")
    target_compile_definitions(${target} PRIVATE ${define}="$<TARGET_FILE:${program}>")
    add_dependencies(${target} ${program})
  endforeach()
endfunction()

# keypad_label_test(TEST LABEL): labels a test of this directory.
function(keypad_label_test test label)
  if(NOT label IN_LIST KEYPAD_TEST_LABELS)
    list(JOIN KEYPAD_TEST_LABELS ", " labels)
    message(FATAL_ERROR "test ${test}: label '${label}' is none of ${labels}")
  endif()
  set_tests_properties(${test} PROPERTIES LABELS ${label})
  set_property(GLOBAL APPEND PROPERTY KEYPAD_LABELLED_TESTS ${test})
endfunction()

# keypad_check_labels([DIR]): every test defined in DIR (the top by default)
# and the directories below it was labelled, so that running by label
# (tools/setup.sh test quick) cannot miss one.
function(keypad_check_labels)
  set(dir ${ARGV0})
  if(NOT dir)
    set(dir ${PROJECT_SOURCE_DIR})
  endif()
  get_property(labelled GLOBAL PROPERTY KEYPAD_LABELLED_TESTS)
  get_property(tests DIRECTORY ${dir} PROPERTY TESTS)
  foreach(test IN LISTS tests)
    if(NOT test IN_LIST labelled)
      list(JOIN KEYPAD_TEST_LABELS ", " labels)
      message(FATAL_ERROR "test ${test} in ${dir} has no label: keypad_label_test(${test} LABEL), "
                          "LABEL one of ${labels}")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    keypad_check_labels(${subdir})
  endforeach()
endfunction()

# keypad_manpage(TARGET NAME "what it does" [VERSION_STRING]): man/TARGET.1.gz
# in this directory of the build, made by help2man from TARGET --help with the
# sections in man/TARGET.h2m of this source directory, and installed.
# VERSION_STRING: the version comes from here, for a program without --version.
function(keypad_manpage target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "VERSION_STRING" "NAME;COMPONENT" "")
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/man)
  set(page ${dir}/${target}.1)
  set(include ${CMAKE_CURRENT_SOURCE_DIR}/man/${target}.h2m)
  set(version)
  if(arg_VERSION_STRING)
    set(version --version-string=${PROJECT_VERSION})
  endif()
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
            ${KEYPAD_HELP2MAN} --no-info --section=1 --name=${arg_NAME} ${version}
            --include=${include} --output=${page} $<TARGET_FILE:${target}>
    COMMAND gzip -9nf ${page}
    DEPENDS ${target} ${include}
    COMMENT "Manual page ${target}(1)"
    VERBATIM)
  add_custom_target(${target}-manpage ALL DEPENDS ${page}.gz)
  if(NOT arg_COMPONENT)
    set(arg_COMPONENT ${CMAKE_INSTALL_DEFAULT_COMPONENT_NAME})
  endif()
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${arg_COMPONENT})
endfunction()
