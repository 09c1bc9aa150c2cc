# The Debian package. After a build, in the build folder:
#   cpack -G DEB
# writes biller_<version>_<arch>.deb there.

install(TARGETS biller RUNTIME DESTINATION sbin)
# The headers a library module is written against; a module's private header
# (<name>_internal.h) is not one of them.
foreach(layer ${BILLER_LAYERS})
  file(GLOB layer_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${layer}/*.h)
  list(FILTER layer_headers EXCLUDE REGEX "/(idmap|[^/]*_internal)\\.h$")
  if(layer_headers)
    install(FILES ${layer_headers} DESTINATION include/biller/${layer})
  endif()
endforeach()
# The headers' paths before the folders became layers, each forwarding to its new path,
# for one release.
install(DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/compat/ DESTINATION include/biller)
install(FILES db/schema.sql DESTINATION share/biller)
# Prometheus alerting rules on the metrics module's families, for the operator to list.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/biller-alerts.yml DESTINATION share/biller)

# The commented configuration of conf.example/, by the same writer as run.sh's, with
# tools/package/conf.sed taking out its secrets and the metrics module.
set(package_conf ${CMAKE_BINARY_DIR}/package/etc)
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
        DESTINATION /etc/biller PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/biller.service DESTINATION /lib/systemd/system)
file(GLOB package_conf_sources ${CMAKE_SOURCE_DIR}/conf.example/*.conf)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/tools/default-conf.sh ${CMAKE_CURRENT_LIST_DIR}/conf.sed
             ${package_conf_sources})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME biller)
file(STRINGS ${CMAKE_SOURCE_DIR}/core/version.h version_line REGEX "biller_version\\[\\] = ")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" CPACK_PACKAGE_VERSION "${version_line}")
set(CPACK_PACKAGE_CONTACT "Tolvarine Biller maintainers <biller@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "billing and account server for game zones")
set(CPACK_PACKAGE_DESCRIPTION
    "Zones (game servers) connect over UDP; the server checks player logins against a\nMySQL/MariaDB user table and relays messages between zones.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mariadb-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/postinst
                                       ${CMAKE_CURRENT_LIST_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
