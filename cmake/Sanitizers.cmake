# VELMORA_SANITIZE=address builds our code under AddressSanitizer and
# UndefinedBehaviorSanitizer; VELMORA_SANITIZE=thread under ThreadSanitizer.
#
# Included after velmora_juce is defined and before src/ and tests/: the
# directory-level options below reach every target made from here on (ours),
# and not JUCE, which an ASan tree leaves uninstrumented so that it compiles
# at normal speed:
#  - ASan/UBSan only miss faults inside JUCE itself; an uninstrumented
#    library cannot make an instrumented one report a false fault.
#  - TSan is not: it sees the pthread calls under JUCE's locks and events,
#    but not JUCE's own atomics, and juce::Thread ends a thread through one
#    (its threads are detached; stopThread polls an atomic handle, there is
#    no join). Uninstrumented, that ending shows as a false race when
#    DeletedAtShutdown frees the timer thread's event at exit. So for TSan,
#    JUCE is instrumented too.
set(VELMORA_SANITIZE "" CACHE STRING "Sanitize our code: address (ASan+UBSan) or thread (TSan)")
set_property(CACHE VELMORA_SANITIZE PROPERTY STRINGS "" address thread)

if(VELMORA_SANITIZE STREQUAL "address")
  set(_velmora_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(VELMORA_SANITIZE STREQUAL "thread")
  set(_velmora_sanitize_flags -fsanitize=thread)
elseif(NOT VELMORA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELMORA_SANITIZE must be address, thread or empty, not '${VELMORA_SANITIZE}'")
endif()

if(_velmora_sanitize_flags)
  # A sanitizer's report needs line tables, not full debug information, and
  # -O1 (after the build type's -O2) runs instrumented code fast enough while
  # compiling a third faster (JUCE's gui_basics under TSan: 61 s against
  # 90 s); what these trees run waits on the device far more than it computes.
  set(_velmora_sanitized_code_flags -O1 ${VELMORA_LINE_TABLES_ONLY})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Instrumented at -O1, GCC 12 sees "maybe uninitialized" members inside
    # <regex>'s own std::function; the normal tree keeps the warning.
    list(APPEND _velmora_sanitized_code_flags -Wno-maybe-uninitialized)
  endif()
  add_compile_options(${_velmora_sanitize_flags} -fno-omit-frame-pointer ${_velmora_sanitized_code_flags})
  add_link_options(${_velmora_sanitize_flags})
  if(VELMORA_SANITIZE STREQUAL "thread")
    target_compile_options(velmora_juce PRIVATE ${_velmora_sanitize_flags} ${_velmora_sanitized_code_flags})
  endif()
  # The simulator's tests re-run themselves under umockdev's LD_PRELOAD, which
  # would put the preload ahead of a shared sanitizer runtime (ASan refuses to
  # start then); linked in, the runtime always comes first. clang does this
  # by default.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    if(VELMORA_SANITIZE STREQUAL "address")
      add_link_options(-static-libasan -static-libubsan)
    else()
      add_link_options(-static-libtsan)
    endif()
  endif()
endif()
