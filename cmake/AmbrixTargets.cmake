# Settings every target of the project takes for itself (never passed on to consumers), and the
# include roots that keep the layers apart.

add_library(ambrix_settings INTERFACE)
target_compile_options(ambrix_settings INTERFACE -Wall -Wextra -Wpedantic)
if(AMBRIX_SANITIZE)
  target_compile_options(ambrix_settings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(ambrix_settings INTERFACE -fsanitize=address,undefined)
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
# layers fails to compile. Each path is exposed by exactly one target.
function(ambrix_expose target scope)
  set(root "${PROJECT_BINARY_DIR}/include/${target}")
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
