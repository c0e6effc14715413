# The Debian package: `make deb` (packaging/build-deb.sh) configures a build
# of its own with -DZARVEL_PACKAGE=ON and packs it with CPack's DEB
# generator.
#
# Layout. zarvel finds its texts relative to its own executable (bin/ beside
# lib/locale/<lang>/LC_MESSAGES/), so the programs and their texts stay one
# tree, placed where no other package owns anything: /usr/lib/zarvel. The
# commands are on PATH as links in /usr/bin; man pages, documents, examples
# and units go where Debian looks for them.
#
# Every install rule takes its folder from these variables, relative to
# the prefix. The plain install (make install PREFIX=..., and the tree
# staged for the tests) is the tree alone: PREFIX/bin, PREFIX/lib/locale.
option(ZARVEL_PACKAGE "Install in the Debian package's layout (make deb)" OFF)
if(ZARVEL_PACKAGE)
  set(ZARVEL_TREE lib/zarvel/)
else()
  set(ZARVEL_TREE "")
endif()
set(ZARVEL_BINDIR ${ZARVEL_TREE}bin)
set(ZARVEL_LOCALEDIR ${ZARVEL_TREE}lib/locale)
set(ZARVEL_MSGDIR ${ZARVEL_LOCALEDIR}/C/LC_MESSAGES)
set(ZARVEL_MANDIR share/man/man1)
set(ZARVEL_MAN8DIR share/man/man8)
set(ZARVEL_SBINDIR sbin)
set(ZARVEL_DOCDIR share/doc/zarvel)
set(ZARVEL_UNITDIR lib/systemd/system)
if(NOT ZARVEL_PACKAGE)
  return()
endif()

set(ZARVEL_MAINTAINER "zarvel maintainers <zarvel@example.org>" CACHE STRING
    "Maintainer field of the Debian package")

# The commands on PATH: relative links into the tree, so that it also
# works below a DESTDIR or in a chroot. The health check, a command for
# root (section 8), goes to sbin.
foreach(link bin/zarvel bin/tolmk ${ZARVEL_SBINDIR}/zarvel-healthcheck)
  get_filename_component(dir ${link} DIRECTORY)
  get_filename_component(cmd ${link} NAME)
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}\")
    file(CREATE_LINK ../${ZARVEL_BINDIR}/${cmd} \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${link}\" SYMBOLIC)")
endforeach()

set(pkgsrc ${CMAKE_SOURCE_DIR}/packaging)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# The changelog's newest entry must name the version being packed.
file(STRINGS ${pkgsrc}/changelog.Debian newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^zarvel \\(${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}\\) ")
  message(FATAL_ERROR "packaging/changelog.Debian does not begin with version "
                      "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}: ${newest}")
endif()
install(FILES ${pkgsrc}/copyright ${pkgsrc}/changelog.Debian DESTINATION ${ZARVEL_DOCDIR})
install(FILES ${pkgsrc}/lintian-overrides DESTINATION share/lintian/overrides RENAME zarvel)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zarvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "${ZARVEL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZARVEL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "diagnostic test of one processor's data paths")
# The body under the summary line; CPack indents each line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "zarvel binds itself to one processor and checks its data paths: a pattern
file that compress, uncompress and cmp, run on the same processor, must
carry through unchanged, and a zero-register probe. It reports through
message lines or to the suite kernel's message queue and ends with an exit
code that says what it found.
.
tolmk stands in for the suite kernel; its sweep tests every processor at
once and prints a verdict per processor.
.
zarvel-healthcheck runs the sweep as a node health check: from its systemd
timer with metrics for node_exporter, or as Slurm's health check program.")
# The health check drains the node through scontrol when Slurm runs it;
# everything else it calls is Essential.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "slurm-client, prometheus-node-exporter")
# The timer's links, made by the operator, go with a purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkgsrc}/postinst ${pkgsrc}/prerm ${pkgsrc}/postrm)
# The tools the test runs (compress; uncompress from gzip and cmp from
# diffutils, both Essential, so named with the versions the package was
# tested with), and what dpkg-shlibdeps finds for tolmk.
set(ZARVEL_DEB_DEPENDS "ncompress, gzip (>= 1.12), diffutils (>= 1:3.8)" CACHE STRING
    "Depends of the Debian package besides the shared libraries")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${ZARVEL_DEB_DEPENDS}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Man pages and the changelog compressed as Debian wants them.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/compress.cmake)
include(CPack)
