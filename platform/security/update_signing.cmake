# The maker's update signing: a CA, and a code-signing certificate under it
# with the maker's team as its subject OU, made once with openssl in the
# build's signing/ folder (the release build holds the maker's own). The CA
# is compiled into platform_security; scripts/make-update-package signs with
# the certificate and its key.
#   signing/ca.pem, ca.key                 the update CA
#   signing/update-signing.pem, .key      the package signer
find_program(ORV_OPENSSL openssl REQUIRED)
set(ORV_SIGNING_DIR ${CMAKE_BINARY_DIR}/signing CACHE INTERNAL "The build's update signing certificates")
set(_ca ${ORV_SIGNING_DIR}/ca.pem)
set(_signer ${ORV_SIGNING_DIR}/update-signing.pem)
if(NOT EXISTS ${_ca} OR NOT EXISTS ${_signer})
  file(MAKE_DIRECTORY ${ORV_SIGNING_DIR})
  file(WRITE ${ORV_SIGNING_DIR}/signer.ext
"basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
")
  macro(_orv_signing_step)
    execute_process(COMMAND ${ORV_OPENSSL} ${ARGN}
      WORKING_DIRECTORY ${ORV_SIGNING_DIR}
      RESULT_VARIABLE _status OUTPUT_QUIET ERROR_VARIABLE _err)
    if(NOT _status EQUAL 0)
      file(REMOVE ${_ca} ${_signer})
      message(FATAL_ERROR "openssl could not make the update signing certificates: ${_err}")
    endif()
  endmacro()
  _orv_signing_step(req -x509 -newkey rsa:3072 -nodes -sha256 -days 3650
    -keyout ca.key -out ca.pem
    -subj "/O=Veridan Software/OU=${ORV_MAKER_TEAM}/CN=Veridan Software Update CA"
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign")
  _orv_signing_step(req -newkey rsa:3072 -nodes -sha256
    -keyout update-signing.key -out update-signing.csr
    -subj "/O=Veridan Software/OU=${ORV_MAKER_TEAM}/CN=Veridan Software Update Signing")
  _orv_signing_step(x509 -req -sha256 -days 3650 -in update-signing.csr -CA ca.pem
    -CAkey ca.key -CAcreateserial -extfile signer.ext -out update-signing.pem)
  file(CHMOD ${ORV_SIGNING_DIR}/ca.key ${ORV_SIGNING_DIR}/update-signing.key
    PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_ca})
file(READ ${_ca} ORV_UPDATE_CA_PEM)
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/update_signing_authority.cpp CONTENT
"// Made by the build from signing/ca.pem: the update CA packages are checked against.
namespace plat::security {
extern const char kUpdateSigningAuthorityPem[];
const char kUpdateSigningAuthorityPem[] = R\"PEM(@ORV_UPDATE_CA_PEM@)PEM\";
}  // namespace plat::security
" @ONLY)
target_sources(platform_security PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/update_package.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/update_signing_authority.cpp)

orv_module_test(platform_security_update
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/update_package_test.cpp
  LIBS platform_security platform_testing)
if(TARGET platform_security_update_tests)
  target_compile_definitions(platform_security_update_tests PRIVATE
    SIGNING_DIR="${ORV_SIGNING_DIR}" MAKER_TEAM="${ORV_MAKER_TEAM}")
endif()
