# Shared settings for every target of the project.

add_library(ambrix_settings INTERFACE)
target_compile_options(ambrix_settings INTERFACE -Wall -Wextra -Wpedantic)
target_compile_definitions(ambrix_settings INTERFACE AMBRIX_VERSION="${PROJECT_VERSION}")
if(AMBRIX_SANITIZE)
  target_compile_options(ambrix_settings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(ambrix_settings INTERFACE -fsanitize=address,undefined)
endif()

# Collects the sources of one folder (not its subfolders); new files are picked up at the next build.
function(ambrix_sources out dir)
  file(GLOB found CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(${out} ${found} PARENT_SCOPE)
endfunction()
