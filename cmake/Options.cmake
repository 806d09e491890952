# Every option of the build, in one place.

option(VANTREL_BUILD_TESTS "Build the tests" ON)
option(VANTREL_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(VANTREL_TSAN "Build everything with ThreadSanitizer" OFF)
option(VANTREL_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
set(VANTREL_PYTHON AUTO CACHE STRING
    "Build the Python package: AUTO (when pybind11 and the Python headers are found), ON or OFF")
set_property(CACHE VANTREL_PYTHON PROPERTY STRINGS AUTO ON OFF)

# The two runtimes cannot share one process: their shadow memories overlap.
if(VANTREL_SANITIZE AND VANTREL_TSAN)
  message(FATAL_ERROR "VANTREL_SANITIZE and VANTREL_TSAN cannot be used together: "
                      "AddressSanitizer and ThreadSanitizer exclude each other; build twice")
endif()
if(VANTREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
if(VANTREL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
