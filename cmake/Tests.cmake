# vevarari_test_folder(NAME LIBS...): one test program from every *_test.cpp of the
# current folder, linked with LIBS, GoogleTest and the shared test support library (where it
# is built), its tests registered with CTest.
function(vevarari_test_folder name)
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
    add_executable(${name} ${sources})
    target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
    if(TARGET vv_test_support)
        target_link_libraries(${name} PRIVATE vv_test_support)
    endif()
    target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
    target_compile_definitions(${name} PRIVATE
        VEVARARI_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data"
        VEVARARI_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
        PROPERTIES ENVIRONMENT "VEVARARI_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
