# Shared build helpers.
#
# Source files may carry marker comments that this file reads at configure
# time, so that adding a test, benchmark or fuzz target never needs an edit
# of a shared CMakeLists.txt:
#   // link: <cmake targets or -l flags>   extra libraries for that executable
#   // ctest-labels: tsan                  also build and run the file under
#                                          ThreadSanitizer (make tsan)
#   // fuzz-label: sNN                     subsystem label of a fuzz target
#   // fuzz-sources: <paths from the repo root>  extra sources for the target

function(softphone_sanitize target)
  if(SOFTPHONE_SAN_FLAGS)
    target_compile_options(${target} PRIVATE ${SOFTPHONE_SAN_FLAGS})
    target_link_options(${target} PUBLIC ${SOFTPHONE_SAN_FLAGS})
  endif()
endfunction()

# Reference libraries used by tests and benchmarks only (never the product).
find_package(OpenSSL QUIET)
find_package(ZLIB QUIET)
find_package(SQLite3 QUIET)
find_package(fmt QUIET)
find_package(EXPAT QUIET)
find_package(LibXml2 QUIET)
find_package(ICU QUIET COMPONENTS uc i18n data)
find_package(Threads REQUIRED)
find_library(GMP_LIBRARY gmp)
find_library(ARGON2_LIBRARY argon2)
if(GMP_LIBRARY AND NOT TARGET ref::gmp)
  add_library(ref::gmp UNKNOWN IMPORTED)
  set_target_properties(ref::gmp PROPERTIES IMPORTED_LOCATION ${GMP_LIBRARY})
endif()
if(ARGON2_LIBRARY AND NOT TARGET ref::argon2)
  add_library(ref::argon2 UNKNOWN IMPORTED)
  set_target_properties(ref::argon2 PROPERTIES IMPORTED_LOCATION ${ARGON2_LIBRARY})
endif()

function(softphone_read_marker file marker out)
  file(STRINGS ${file} lines REGEX "^// ${marker}:")
  set(values "")
  foreach(l IN LISTS lines)
    string(REGEX REPLACE "^// ${marker}:[ ]*" "" v "${l}")
    separate_arguments(v UNIX_COMMAND "${v}")
    list(APPEND values ${v})
  endforeach()
  set(${out} "${values}" PARENT_SCOPE)
endfunction()

# softphone_add_tests(<prefix> <tests dir> <libraries...>)
# Every <tests dir>/sNN/*_test.cpp becomes one executable labelled sNN.
function(softphone_add_tests prefix dir)
  if(NOT SOFTPHONE_TESTS)
    return()
  endif()
  set(libs ${ARGN})
  file(GLOB label_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${dir}/s[0-9][0-9])
  foreach(ldir IN LISTS label_dirs)
    get_filename_component(label ${ldir} NAME)
    file(GLOB sources CONFIGURE_DEPENDS ${ldir}/*_test.cpp)
    file(GLOB helpers CONFIGURE_DEPENDS ${ldir}/*_support.cpp)
    foreach(src IN LISTS sources)
      softphone_read_marker(${src} "ctest-labels" extra_labels)
      if(SOFTPHONE_TSAN AND NOT "tsan" IN_LIST extra_labels)
        continue()
      endif()
      get_filename_component(name ${src} NAME_WE)
      set(exe ${prefix}_${label}_${name})
      add_executable(${exe} ${src} ${helpers})
      softphone_read_marker(${src} "link" extra_libs)
      target_link_libraries(${exe} PRIVATE ${libs} ${extra_libs} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
      target_include_directories(${exe} PRIVATE ${ldir} ${dir})
      target_compile_definitions(${exe} PRIVATE
        SOFTPHONE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        SOFTPHONE_TEST_DATA_DIR="${ldir}/data")
      softphone_sanitize(${exe})
      gtest_discover_tests(${exe}
        DISCOVERY_MODE PRE_TEST
        PROPERTIES LABELS ${label})
    endforeach()
  endforeach()
endfunction()
