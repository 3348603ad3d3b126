# Settings every target of the project takes for itself (never passed on to consumers), and the
# include roots that keep the layers apart.

add_library(ambrix_settings INTERFACE)
target_compile_options(ambrix_settings INTERFACE -Wall -Wextra -Wpedantic)
if(AMBRIX_SANITIZE)
  target_compile_options(ambrix_settings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(ambrix_settings INTERFACE -fsanitize=address,undefined)
endif()
if(AMBRIX_TSAN)
  # Asio is header-only and so built with these flags too; libstdc++, OpenSSL and the coders are
  # not, which tests/tsan.supp accounts for. GCC warns (-Wtsan) that ThreadSanitizer ignores
  # fences: the only ones are Asio's, around a handler run at once on the thread that is already
  # inside its io_context or strand, where nothing crosses threads.
  target_compile_options(ambrix_settings INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(ambrix_settings INTERFACE -fsanitize=thread)
endif()

# ambrix_settings_for(<target>...): the project's warnings and sanitizers, private to each target.
function(ambrix_settings_for)
  foreach(target ${ARGN})
    target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:ambrix_settings>)
  endforeach()
endfunction()

# ambrix_expose(<target> <PUBLIC|PRIVATE|INTERFACE> <path>...)
# Code is included by its path from the top of the tree ("link/control/Wire.hpp"), but a target
# does not get the top of the tree as an include folder: it gets a folder of its own in the build
# tree that holds links to just the source folders (or headers) named here. Whoever links the
# target sees what it exposes PUBLIC; nothing else can be found, so an include that crosses the
# layers fails to compile. A path is best exposed by one target only.
function(ambrix_expose target scope)
  set(root "${PROJECT_BINARY_DIR}/include/${target}")
  # Made afresh at each configure: a link left from an earlier configure could otherwise stand
  # where a folder is needed now, and a new link would then be written through it into the
  # sources. (Removing the folder removes the links, never what they point to.)
  get_property(fresh GLOBAL PROPERTY "ambrix_expose_${target}")
  if(NOT fresh)
    file(REMOVE_RECURSE "${root}")
    set_property(GLOBAL PROPERTY "ambrix_expose_${target}" TRUE)
  endif()
  foreach(path ${ARGN})
    set(source "${PROJECT_SOURCE_DIR}/${path}")
    if(NOT EXISTS "${source}")
      message(FATAL_ERROR "ambrix_expose(${target}): ${path} does not exist")
    endif()
    get_filename_component(parent "${root}/${path}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${source}" "${root}/${path}" SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} "$<BUILD_INTERFACE:${root}>")
endfunction()

# GCC 12 warns about libstdc++ and Asio code, inlined into ours, that is correct. Each such warning
# is turned off only where it appears, and only on GCC 12: it stays on for the rest of the tree and
# on other compilers.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(AMBRIX_GCC12 TRUE)
else()
  set(AMBRIX_GCC12 FALSE)
endif()

# ambrix_gcc12_false_positive(<warnings> <target> <source>...)
# Turns the warnings (a list) off for the named sources (paths from the top of the tree) of one
# target: for "text" + std::string seen as an overlapping memcpy (-Wrestrict, GCC bug 105329), a
# vector's insert of a few bytes seen as out of bounds and as an overread (-Warray-bounds,
# -Wstringop-overread), a moved variant seen as read uninitialised (-Wmaybe-uninitialized), a
# replaced global operator delete that frees what the replaced operator new took with malloc, or
# an Asio coroutine frame freed by the operator delete that matches Asio's own operator new once
# both are inlined (-Wmismatched-new-delete).
function(ambrix_gcc12_false_positive warnings target)
  if(NOT AMBRIX_GCC12)
    return()
  endif()
  list(TRANSFORM warnings PREPEND -Wno-)
  foreach(source ${ARGN})
    set_property(SOURCE "${PROJECT_SOURCE_DIR}/${source}" TARGET_DIRECTORY ${target}
                 APPEND PROPERTY COMPILE_OPTIONS ${warnings})
  endforeach()
endfunction()
