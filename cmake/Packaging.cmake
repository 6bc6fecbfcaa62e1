# What `cmake --install` puts where, and the Debian package made from it with
# `cmake --build build --target package`. Paths under /etc and /lib/systemd are
# absolute because they are the same for every prefix; the rest follows the
# prefix (/usr in the package).
set(TESSALINE_DOC_DIR share/doc/tessaline)
set(TESSALINE_PACKAGING ${PROJECT_SOURCE_DIR}/packaging)

# The man page and the changelog go in compressed without a time stamp, so that
# the same sources make the same package.
set(TESSALINE_MAN_PAGE ${PROJECT_BINARY_DIR}/tessaline.8.gz)
set(TESSALINE_CHANGELOG ${PROJECT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${TESSALINE_MAN_PAGE}
                   COMMAND sh -c "gzip -9nc \"$0\" >\"$1\"" ${PROJECT_SOURCE_DIR}/docs/tessaline.8
                           ${TESSALINE_MAN_PAGE}
                   DEPENDS ${PROJECT_SOURCE_DIR}/docs/tessaline.8 VERBATIM)
add_custom_command(OUTPUT ${TESSALINE_CHANGELOG}
                   COMMAND sh -c "gzip -9nc \"$0\" >\"$1\"" ${TESSALINE_PACKAGING}/debian/changelog
                           ${TESSALINE_CHANGELOG}
                   DEPENDS ${TESSALINE_PACKAGING}/debian/changelog VERBATIM)
add_custom_target(tessaline_package_docs ALL DEPENDS ${TESSALINE_MAN_PAGE} ${TESSALINE_CHANGELOG})

install(TARGETS tessaline RUNTIME DESTINATION bin)
install(FILES ${TESSALINE_MAN_PAGE} DESTINATION share/man/man8)
install(FILES README.md ${TESSALINE_PACKAGING}/debian/copyright ${TESSALINE_CHANGELOG}
        DESTINATION ${TESSALINE_DOC_DIR})
install(DIRECTORY examples/ DESTINATION ${TESSALINE_DOC_DIR}/examples)
install(DIRECTORY deploy/prometheus deploy/grafana DESTINATION ${TESSALINE_DOC_DIR}
        PATTERN "*_test.yml" EXCLUDE)
install(FILES ${TESSALINE_PACKAGING}/debian/lintian-overrides DESTINATION share/lintian/overrides
        RENAME tessaline)
install(FILES deploy/systemd/tessaline.service DESTINATION /lib/systemd/system)
install(FILES examples/config.json DESTINATION /etc/tessaline)
install(FILES deploy/systemd/tessaline.env DESTINATION /etc/tessaline
        PERMISSIONS OWNER_READ OWNER_WRITE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessaline)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tessaline developers <tessaline@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "OAuth 2.0 authentication relay server")
set(CPACK_PACKAGE_DESCRIPTION
    "Tessaline holds one OAuth 2.0 client's credentials, obtains an access token
from an identity provider and keeps it valid, and relays callers' HTTP requests
to an upstream with the token placed where the configuration says. Secrets can
come from the environment, AWS Secrets Manager, Vault or Azure Key Vault. It
serves health, readiness and Prometheus metrics, and TLS with certificate
reloading.")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps sees only what the binary links; libcurl is loaded at run time
# for HTTPS, and outbound TLS needs the system's trusted roots.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.88)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TESSALINE_PACKAGING}/debian/conffiles ${TESSALINE_PACKAGING}/debian/postinst
    ${TESSALINE_PACKAGING}/debian/prerm ${TESSALINE_PACKAGING}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
include(CPack)
