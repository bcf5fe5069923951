# JUCE is compiled once, into velmora_juce, and shared by the app and every
# test binary. JUCE's module targets carry their sources as interface sources,
# so linking them privately here compiles them here and nowhere else; their
# definitions and include paths are then re-exported to our consumers.
#
# VELMORA_JUCE_FROM names another tree of this source whose JUCE was compiled
# with the flags this one would use (make sanitize points its ASan tree at the
# normal one, since the ASan tree leaves JUCE uninstrumented): this tree then
# links that tree's archive instead of compiling JUCE a second time. Where
# the compiler, the build type or the flags differ, JUCE is compiled here as
# usual.
set(VELMORA_JUCE_FROM "" CACHE PATH "A tree of this source whose libvelmora_juce.a this one may link")
include(${CMAKE_CURRENT_LIST_DIR}/JucePatches.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/JuceFrom.cmake)

# The modules velmora_juce compiles; juce_gui_basics brings juce_data_structures.
set(velmora_juce_modules juce_core juce_events juce_graphics juce_gui_basics)
set(velmora_juce_compiled_modules ${velmora_juce_modules} juce_data_structures)
list(TRANSFORM velmora_juce_modules PREPEND juce:: OUTPUT_VARIABLE velmora_juce_module_targets)

add_library(velmora_juce STATIC)
if(VELMORA_JUCE_ARCHIVE)
  # Ahead of JUCE's own link dependencies, which the archive needs. The image
  # libraries follow it once more: CMake may place their first mention
  # before the archive, and where the compiler links with --as-needed (GCC
  # on Debian, unless sanitizing) a library named before anything needs it
  # is dropped.
  target_link_libraries(velmora_juce INTERFACE ${VELMORA_JUCE_ARCHIVE}
    $<TARGET_PROPERTY:juce::pkgconfig_JUCE_IMG_LINUX_DEPS,INTERFACE_LINK_LIBRARIES>)
endif()
target_link_libraries(velmora_juce
  PRIVATE
    ${velmora_juce_module_targets}
    juce::pkgconfig_JUCE_IMG_LINUX_DEPS
  PUBLIC
    juce::juce_recommended_config_flags)
target_compile_definitions(velmora_juce
  PUBLIC
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    # GPL-3.0-or-later project: the splash screen may be turned off.
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_STANDALONE_APPLICATION=1
  INTERFACE
    $<TARGET_PROPERTY:velmora_juce,COMPILE_DEFINITIONS>)
target_include_directories(velmora_juce SYSTEM INTERFACE
  $<TARGET_PROPERTY:velmora_juce,INCLUDE_DIRECTORIES>)
set_target_properties(velmora_juce PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Each function in a section of its own, so that the app's link can leave out
# the ones it never calls (see VelmoraUpdater's --gc-sections).
target_compile_options(velmora_juce PRIVATE -ffunction-sections -fdata-sections)

if(VELMORA_JUCE_ARCHIVE)
  # JUCE's module sources still reach velmora_juce through the modules'
  # interface, for their definitions and include paths; here they are not
  # compiled, and the archive is empty.
  foreach(module ${velmora_juce_compiled_modules})
    get_target_property(module_sources juce::${module} INTERFACE_SOURCES)
    list(FILTER module_sources INCLUDE REGEX "\\.(c|cpp)$")
    set_source_files_properties(${module_sources} PROPERTIES HEADER_FILE_ONLY ON)
  endforeach()
  set_target_properties(velmora_juce PROPERTIES LINKER_LANGUAGE CXX)
endif()

# The patched modules (cmake/JucePatches.cmake) are found before the installed
# ones by JUCE's own sources and by everything that includes JUCE's headers,
# so that every unit of the build sees one JUCE; their sources are compiled
# from the copies.
# (JUCE's own sources take the installed modules with -I, which any -isystem
# would come after.)
target_include_directories(velmora_juce BEFORE PRIVATE ${velmora_juce_patched_root})
target_include_directories(velmora_juce SYSTEM BEFORE INTERFACE ${velmora_juce_patched_root})
foreach(module ${velmora_juce_patched_modules})
  get_target_property(module_sources juce::${module} INTERFACE_SOURCES)
  list(FILTER module_sources INCLUDE REGEX "\\.(c|cpp)$")
  set_source_files_properties(${module_sources} PROPERTIES HEADER_FILE_ONLY ON)
  if(NOT VELMORA_JUCE_ARCHIVE)
    list(TRANSFORM module_sources REPLACE "^${velmora_juce_installed_root}" "${velmora_juce_patched_root}")
    target_sources(velmora_juce PRIVATE ${module_sources})
  endif()
endforeach()
