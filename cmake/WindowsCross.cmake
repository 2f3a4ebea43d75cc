# What a Windows build needs that Debian offers only for Linux: the header-only JSON library
# (its own CMake package would add /usr/include, whose C headers are not mingw-w64's) and
# GoogleTest, built from Debian's source package.
set(KOBRETHUN_WINDOWS_INCLUDE ${CMAKE_BINARY_DIR}/windows-include)
file(MAKE_DIRECTORY ${KOBRETHUN_WINDOWS_INCLUDE})
file(CREATE_LINK /usr/include/nlohmann ${KOBRETHUN_WINDOWS_INCLUDE}/nlohmann SYMBOLIC)
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${KOBRETHUN_WINDOWS_INCLUDE})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

# Static runtime libraries, so the programs run under Wine without the mingw DLLs beside them.
# g++ 12's <typeinfo> defines type_info::operator== inline where libstdc++.a defines it too
# (GCC bug 110572): the two are the same code, so the linker may keep either.
add_link_options(-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition)

if(KOBRETHUN_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
