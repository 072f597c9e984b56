# Libraries go in the multiarch folder where the compiler has one (Debian's lib/x86_64-linux-gnu),
# whatever the prefix, so that a Debian package made from this build puts them where Debian
# expects them; CMAKE_INSTALL_LIBDIR given on the command line wins. Included before any
# find_package: a package's own config (Qt's) may include GNUInstallDirs, which would settle
# CMAKE_INSTALL_LIBDIR on plain lib first.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CMAKE_INSTALL_LIBDIR)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}
      CACHE PATH "Object code libraries (lib/<multiarch> where the compiler has one)")
endif()
