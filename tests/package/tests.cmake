# Install rules and the Debian package (cmake --install, cpack, dpkg into a
# throw-away root). Needs the programs built, as every test does.
find_program(BRINTLE_DPKG_DEB dpkg-deb)
if(BRINTLE_DPKG_DEB AND TARGET brintle-dictate)
  add_test(NAME package.install_and_deb COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/package_test.sh)
  set_tests_properties(package.install_and_deb PROPERTIES ENVIRONMENT "${BRINTLE_TEST_ENV}"
    LABELS "integration;package" TIMEOUT 600)
endif()
