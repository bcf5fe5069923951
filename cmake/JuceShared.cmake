# JUCE is compiled once, into velmora_juce, and shared by the app and every
# test binary. JUCE's module targets carry their sources as interface sources,
# so linking them privately here compiles them here and nowhere else; their
# definitions and include paths are then re-exported to our consumers.
add_library(velmora_juce STATIC)
target_link_libraries(velmora_juce
  PRIVATE
    juce::juce_core
    juce::juce_events
    juce::juce_graphics
    juce::juce_gui_basics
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
