# Build rules shared by every target of the tree.

# Warnings for everything we compile ourselves.
function(qb_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(QB_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# One of the eleven board programs: C and C++ standard libraries and Linux
# system calls only, no exceptions or RTTI, installed to <prefix>/bin.
function(qb_board_program name)
  add_executable(${name} ${ARGN})
  qb_warnings(${name})
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  target_link_libraries(${name} PRIVATE qb_common)
  if(QB_STATIC)
    target_link_options(${name} PRIVATE -static)
  endif()
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set_property(GLOBAL APPEND PROPERTY QB_BOARD_PROGRAMS ${name})
endfunction()

# A static library linked into board programs (and their tests).
function(qb_board_library name)
  add_library(${name} STATIC ${ARGN})
  qb_warnings(${name})
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()
