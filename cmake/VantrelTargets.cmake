# Helpers shared by the per-folder CMakeLists.

# vtl_library(<name> [EXCLUDE <files...>] [DEPS <targets...>])
# One static library per source folder, made of every .cpp file in it but the excluded ones. A
# folder that has no sources yet becomes an interface library, so dependents can link it all
# the same.
function(vtl_library name)
    cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    foreach(excluded ${ARG_EXCLUDE})
        list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
    endforeach()
    if(sources)
        add_library(${name} STATIC ${sources})
        target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    else()
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    endif()
endfunction()

# vtl_unit_tests(<name> LABEL <label> [TSAN] DEPS <targets...> [FILTER <gtest filter>]
#                [PROPERTIES <ctest properties...>])
# One GoogleTest executable made of every *_test.cpp in the calling folder; each test case
# becomes a ctest test carrying the label and "unit", and "tsan" with TSAN (the ThreadSanitizer
# stage runs those). FILTER limits which cases are discovered (cases that need a set-up of
# their own are then registered by the folder itself).
function(vtl_unit_tests name)
    cmake_parse_arguments(ARG "TSAN" "LABEL;FILTER" "DEPS;PROPERTIES" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp
         ${CMAKE_CURRENT_SOURCE_DIR}/*_support.cpp)
    if(NOT sources)
        return()
    endif()
    add_executable(${name} ${sources})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock
                          vtl_test_support)
    set(filter)
    if(ARG_FILTER)
        set(filter TEST_FILTER "${ARG_FILTER}")
    endif()
    # Labels beyond the first go through the folder: a list handed to the discovered tests'
    # properties would be split into separate properties on its way.
    set_property(DIRECTORY APPEND PROPERTY LABELS unit)
    if(ARG_TSAN)
        set_property(DIRECTORY APPEND PROPERTY LABELS tsan)
    endif()
    gtest_discover_tests(${name}
        TEST_PREFIX "${ARG_LABEL}."
        ${filter}
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS "${ARG_LABEL}" ${ARG_PROPERTIES})
endfunction()
