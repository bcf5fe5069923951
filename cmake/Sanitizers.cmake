# VELMORA_SANITIZE=address builds our code under AddressSanitizer and
# UndefinedBehaviorSanitizer; VELMORA_SANITIZE=thread under ThreadSanitizer.
#
# Included after velmora_juce is defined and before src/ and tests/: the
# directory-level options below reach every target made from here on (ours),
# and not JUCE, which stays uninstrumented so that each sanitizer tree
# compiles it once, at normal speed. That is sound for both sanitizers:
#  - ASan/UBSan only miss faults inside JUCE itself; an uninstrumented
#    library cannot make an instrumented one report a false fault.
#  - TSan sees JUCE's synchronisation, because JUCE builds every primitive
#    the log channel and the worker rely on (CriticalSection, WaitableEvent,
#    Thread start and join, the message queue behind AsyncUpdater) on
#    pthreads, whose calls TSan intercepts wherever they come from. What it
#    cannot see are JUCE's own plain and atomic accesses: JUCE-internal races
#    go unreported, and an ordering made only through a JUCE atomic would
#    show as a false race in our code. Our code orders nothing that way.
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
  add_compile_options(${_velmora_sanitize_flags} -fno-omit-frame-pointer)
  add_link_options(${_velmora_sanitize_flags})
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
