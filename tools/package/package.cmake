# The Debian packages. After a build, in the build folder:
#   cpack -G DEB
# writes biller_<version>_<arch>.deb (the server) and biller-dev_<version>_<arch>.deb
# (the headers for library modules) there.

install(TARGETS biller RUNTIME DESTINATION sbin COMPONENT server)
# The headers a library module is written against; a module's private header
# (<name>_internal.h) is not one of them.
foreach(layer ${BILLER_LAYERS})
  file(GLOB layer_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${layer}/*.h)
  list(FILTER layer_headers EXCLUDE REGEX "/(idmap|[^/]*_internal)\\.h$")
  if(layer_headers)
    install(FILES ${layer_headers} DESTINATION include/biller/${layer} COMPONENT dev)
  endif()
endforeach()
# The headers' paths before the folders became layers, each forwarding to its new path,
# for one release.
install(DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/compat/ DESTINATION include/biller COMPONENT dev)
install(FILES db/schema.sql DESTINATION share/biller COMPONENT server)
# Prometheus alerting rules on the metrics module's families, for the operator to list.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/biller-alerts.yml DESTINATION share/biller COMPONENT server)

# The commented configuration of conf.example/, by the same writer as run.sh's, with
# tools/package/conf.sed taking out its secrets and the metrics module. It holds no
# secret, so it is readable by all; postinst copies it into the server's working
# configuration, /var/lib/biller/conf, where the server writes its settings back.
set(package_build ${CMAKE_BINARY_DIR}/package)
set(package_conf ${package_build}/conf.example)
file(REMOVE_RECURSE ${package_conf})
execute_process(
  COMMAND bash -c "source '${CMAKE_SOURCE_DIR}/tools/default-conf.sh' && write_default_conf \"$0\" package >/dev/null"
          ${package_conf}
  RESULT_VARIABLE conf_result)
if(NOT conf_result EQUAL 0)
  message(FATAL_ERROR "tools/default-conf.sh failed")
endif()
install(FILES ${package_conf}/global.conf ${package_conf}/modules.conf
              ${package_conf}/groupdef.conf ${package_conf}/staff.conf
        DESTINATION share/biller/conf.example COMPONENT server)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/biller.service DESTINATION /lib/systemd/system
        COMPONENT server)

# The changelog's latest entry names the package's version: the server's (core/version.h)
# and the package's revision after a "-".
file(STRINGS ${CMAKE_SOURCE_DIR}/core/version.h version_line REGEX "biller_version\\[\\] = ")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" CPACK_PACKAGE_VERSION "${version_line}")
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^biller \\(([^)-]+)-([^)]+)\\) ")
  message(FATAL_ERROR "tools/package/changelog: the first line is not \"biller (<version>-<revision>) ...\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL CPACK_PACKAGE_VERSION)
  message(FATAL_ERROR "tools/package/changelog: its latest entry is for ${CMAKE_MATCH_1}, "
                      "core/version.h says ${CPACK_PACKAGE_VERSION}: add an entry")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})
set(BILLER_DEB_VERSION ${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})

# The manual page (with the server's version in its title) and the changelog as policy
# wants them: gzip -9, without the name and time stamp that would make two builds of one
# source differ.
configure_file(${CMAKE_CURRENT_LIST_DIR}/biller.8 ${package_build}/biller.8 @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog ${package_build}/changelog COPYONLY)
foreach(pair "biller.8:biller.8.gz" "changelog:changelog.Debian.gz")
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 from)
  list(GET pair 1 to)
  execute_process(COMMAND gzip -n -9 -c ${package_build}/${from}
                  OUTPUT_FILE ${package_build}/${to} RESULT_VARIABLE gzip_result)
  if(NOT gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip ${from} failed")
  endif()
endforeach()
install(FILES ${package_build}/biller.8.gz DESTINATION share/man/man8 COMPONENT server)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides DESTINATION share/lintian/overrides
        RENAME biller COMPONENT server)
foreach(component_package "server:biller" "dev:biller-dev")
  string(REPLACE ":" ";" component_package ${component_package})
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${package_build}/changelog.Debian.gz
          DESTINATION share/doc/${package} COMPONENT ${component})
endforeach()

file(GLOB package_conf_sources ${CMAKE_SOURCE_DIR}/conf.example/*.conf)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/tools/default-conf.sh ${CMAKE_CURRENT_LIST_DIR}/conf.sed
             ${package_conf_sources})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME biller)
set(CPACK_PACKAGE_CONTACT "Tolvarine Biller maintainers <packaging@tolvarine.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# One package per component: the server, and the headers beside it. Each description's
# first line is its package's synopsis.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server dev)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME biller)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "billing and account server for game zones\n\
Zones (game servers) connect over UDP; the server checks player logins\n\
against a MySQL/MariaDB user table and relays messages between zones.")
set(CPACK_DEBIAN_SERVER_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "mariadb-server")
# Without debhelper, the scripts hold what its snippets would.
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/preinst ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm
    ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME biller-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "headers for library modules of the Tolvarine Biller\n\
The interfaces of the server's modules, for modules built as shared\n\
libraries that the server loads at start-up.")
# A library module runs inside the server it was built against.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "biller (= ${BILLER_DEB_VERSION})")
include(CPack)
