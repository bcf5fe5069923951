# JUCE as this build compiles it: the modules JUCE_DIR's package installed,
# except those that patches/juce changes, which are compiled from copies in
# this tree with the patches applied. Each patch says at its head what it
# changes and why. The installed package is never written.
#
# Sets velmora_juce_patched_root (the folder holding the patched modules,
# to be searched before the installed ones), velmora_juce_patched_modules
# and VELMORA_JUCE_PATCHES_HASH (what the patches and the sources they apply to
# come to, so that cmake/JuceFrom.cmake links only an archive built the same way).

# In the order of their names.
file(GLOB velmora_juce_patches ${PROJECT_SOURCE_DIR}/patches/juce/*.patch)
set(velmora_juce_patched_root ${CMAKE_BINARY_DIR}/juce-patched)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${velmora_juce_patches} ${PROJECT_SOURCE_DIR}/patches/juce)

find_program(VELMORA_PATCH_PROGRAM patch REQUIRED)

# Where the installed modules are: beside juce_core.cpp, which the package's
# juce_core target compiles.
get_target_property(_velmora_core_sources juce::juce_core INTERFACE_SOURCES)
list(FILTER _velmora_core_sources INCLUDE REGEX "/juce_core/juce_core\\.cpp$")
if(NOT _velmora_core_sources)
  message(FATAL_ERROR "JUCE's juce_core target names no juce_core.cpp; cannot find the modules to patch")
endif()
list(GET _velmora_core_sources 0 _velmora_core_cpp)
get_filename_component(velmora_juce_installed_root ${_velmora_core_cpp} DIRECTORY)
get_filename_component(velmora_juce_installed_root ${velmora_juce_installed_root} DIRECTORY)

# The copies are made again whenever a patch, or the package they apply to,
# changes. The modules the patches touch are each copied whole, since a
# module's sources include one another by relative path.
set(_velmora_patch_key "${velmora_juce_installed_root};${JUCE_VERSION}")
set(velmora_juce_patched_modules "")
foreach(patch IN LISTS velmora_juce_patches)
  file(SHA256 ${patch} _velmora_patch_sum)
  string(APPEND _velmora_patch_key ";${_velmora_patch_sum}")
  # The installed files it changes, in case the package changed them under the same version.
  file(STRINGS ${patch} _velmora_patched_files REGEX "^--- a/")
  foreach(line IN LISTS _velmora_patched_files)
    string(REGEX REPLACE "^--- a/" "" file_in_modules "${line}")
    file(SHA256 ${velmora_juce_installed_root}/${file_in_modules} _velmora_patch_sum)
    string(APPEND _velmora_patch_key ";${_velmora_patch_sum}")
    string(REGEX REPLACE "/.*$" "" module "${file_in_modules}")
    list(APPEND velmora_juce_patched_modules ${module})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES velmora_juce_patched_modules)
string(SHA256 VELMORA_JUCE_PATCHES_HASH "${_velmora_patch_key}")
set(VELMORA_JUCE_PATCHES_HASH ${VELMORA_JUCE_PATCHES_HASH} CACHE INTERNAL "What JUCE's patches come to")

set(_velmora_patch_stamp ${velmora_juce_patched_root}/.applied)
set(_velmora_patch_applied "")
if(EXISTS ${_velmora_patch_stamp})
  file(READ ${_velmora_patch_stamp} _velmora_patch_applied)
endif()
if(NOT _velmora_patch_applied STREQUAL VELMORA_JUCE_PATCHES_HASH)
  file(REMOVE_RECURSE ${velmora_juce_patched_root})
  foreach(module IN LISTS velmora_juce_patched_modules)
    file(COPY ${velmora_juce_installed_root}/${module} DESTINATION ${velmora_juce_patched_root})
  endforeach()
  foreach(patch IN LISTS velmora_juce_patches)
    execute_process(
      COMMAND ${VELMORA_PATCH_PROGRAM} -p1 --batch --forward --silent -d ${velmora_juce_patched_root} -i ${patch}
      RESULT_VARIABLE _velmora_patch_result
      OUTPUT_VARIABLE _velmora_patch_output
      ERROR_VARIABLE _velmora_patch_output)
    if(NOT _velmora_patch_result EQUAL 0)
      file(REMOVE_RECURSE ${velmora_juce_patched_root})
      message(FATAL_ERROR "${patch} does not apply to JUCE ${JUCE_VERSION} in ${velmora_juce_installed_root}:\n"
                          "${_velmora_patch_output}")
    endif()
  endforeach()
  file(WRITE ${_velmora_patch_stamp} ${VELMORA_JUCE_PATCHES_HASH})
  message(STATUS "JUCE: ${velmora_juce_patched_modules} patched in ${velmora_juce_patched_root}")
endif()
