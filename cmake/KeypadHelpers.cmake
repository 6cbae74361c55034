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

# keypad_manpage(NAME SECTION): man/NAME.SECTION.gz in this directory of the
# build, from the troff source man/NAME.SECTION.in of this source directory
# with @PROJECT_VERSION@ filled in, and installed.
function(keypad_manpage name section)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${name}.${section})
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/man/${name}.${section}.in ${page} @ONLY)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND gzip -9nkf ${page}
    DEPENDS ${page}
    COMMENT "Manual page ${name}(${section})"
    VERBATIM)
  add_custom_target(${name}-manpage ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
