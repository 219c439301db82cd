# The Debian package, built by CPack (scripts/package):
#   /usr/bin/tessary-ops, /usr/libexec/tessary/ops/..., manual pages,
#   completion, and /etc/tessary/tessary.cfg as a conffile.

# The package version is the one `tessary-ops --version` prints, without
# its leading V: V6.2-13 is 6.2-13.
file(STRINGS ${CMAKE_SOURCE_DIR}/app/common/version.h TESSARY_VERSION_LINE
     REGEX "CLIENT_VERSION = \"V[^\"]+\"")
string(REGEX REPLACE ".*\"V([^\"]+)\".*" "\\1" TESSARY_PACKAGE_VERSION "${TESSARY_VERSION_LINE}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessary-ops)
set(CPACK_PACKAGE_VERSION ${TESSARY_PACKAGE_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Tessary operations team <ops@tessary.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "non-interactive client of the Tessary assistant for system administration")
set(CPACK_PACKAGE_DESCRIPTION
    "tessary-ops is started by cron, a monitoring hook or an SSH forced command
with a use case (a YAML task file) and an optional event text. It sends one
request to the assistant backend over HTTPS, prints the streamed answer, runs
the tool calls the backend asks for on the local host under allow and deny
rules (the built-in read-only FileQuery and the installed tool programs, with
optional sudo -n), and writes redacted JSON-lines debug and audit logs.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries the program links come from dpkg-shlibdeps. libcurl is opened
# with dlopen on the first request, so no tool can see it: named here, at the
# version that has every function the backend client looks up
# (CURLOPT_PROTOCOLS_STR is 7.85). ca-certificates is the store the backend's
# certificate is checked against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0), ca-certificates")
# Only use cases that mark a tool "run_as: sudo" need it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "sudo")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The dynamic symbol table stays (the program exports its symbols for the
# stack traces of its diagnostic log); the rest is debugging information.
set(CPACK_STRIP_FILES ON)

# One package holding the default installation and the conffile component.
set(CPACK_COMPONENTS_ALL Unspecified conffiles)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

include(CPack)
