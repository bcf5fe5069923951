# Sets VELMORA_JUCE_ARCHIVE to VELMORA_JUCE_FROM's libvelmora_juce.a when that
# tree compiles JUCE as this one would: the same compiler, build type and
# flags. Anything else leaves it empty, and JUCE is compiled here.
set(VELMORA_JUCE_ARCHIVE "")
if(NOT VELMORA_JUCE_FROM)
  return()
endif()
get_filename_component(_velmora_juce_from ${VELMORA_JUCE_FROM} ABSOLUTE)
if(NOT EXISTS ${_velmora_juce_from}/CMakeCache.txt)
  message(STATUS "JUCE compiled here: ${_velmora_juce_from} is not a configured tree")
  return()
endif()
set(_velmora_juce_keys
  CMAKE_CXX_COMPILER CMAKE_BUILD_TYPE CMAKE_CXX_FLAGS CMAKE_CXX_FLAGS_${CMAKE_BUILD_TYPE}
  CMAKE_POSITION_INDEPENDENT_CODE JUCE_DIR VELMORA_JUCE_PATCHES_HASH)
string(TOUPPER "${_velmora_juce_keys}" _velmora_juce_keys)
load_cache(${_velmora_juce_from} READ_WITH_PREFIX _velmora_other_ ${_velmora_juce_keys} VELMORA_SANITIZE)
foreach(key IN LISTS _velmora_juce_keys)
  if(NOT "${_velmora_other_${key}}" STREQUAL "${${key}}")
    message(STATUS "JUCE compiled here: ${_velmora_juce_from} has another ${key}")
    return()
  endif()
endforeach()
# A ThreadSanitizer tree instruments JUCE too (cmake/Sanitizers.cmake).
if(("${_velmora_other_VELMORA_SANITIZE}" STREQUAL "thread") OR ("${VELMORA_SANITIZE}" STREQUAL "thread"))
  message(STATUS "JUCE compiled here: a ThreadSanitizer tree instruments it")
  return()
endif()
if(NOT EXISTS ${_velmora_juce_from}/libvelmora_juce.a)
  message(STATUS "JUCE compiled here: ${_velmora_juce_from} has not built it")
  return()
endif()
set(VELMORA_JUCE_ARCHIVE ${_velmora_juce_from}/libvelmora_juce.a)
message(STATUS "JUCE linked from ${VELMORA_JUCE_ARCHIVE}")
