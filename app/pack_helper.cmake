# cmake -DPACKAGE=helper.zip -DDIGEST=helper.sha256 -DDATA=helper.data -P pack_helper.cmake
# The package's SHA-256 as 64 hex digits, and its 256 bytes of verification
# data (the digest's text four times over), beside the package.
file(SHA256 ${PACKAGE} digest)
file(WRITE ${DIGEST} "${digest}\n")
string(REPEAT "${digest}" 4 data)
file(WRITE ${DATA} "${data}")
