// Preloaded into Debian's fsapfsinfo by the tests of encrypted volumes.
// Its AES code (single blocks through AES-ECB contexts of libcrypto) was
// written for libcrypto 1.1: it sets the padding of a context before the
// context has a cipher, which libcrypto 3 refuses, so the tool cannot open
// any encrypted container; and a padded ECB context holds every 16-byte
// block back. Here padding on a context without a cipher is accepted as
// libcrypto 1.1 accepted it, and ECB contexts give raw blocks. Nothing
// else of the tool changes.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <openssl/evp.h>

typedef int (*SetPaddingFn)(EVP_CIPHER_CTX*, int);
typedef int (*CipherInitFn)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*,
                            const unsigned char*, int);

static int IsEcb(const EVP_CIPHER_CTX* ctx) {
    return EVP_CIPHER_CTX_get0_cipher(ctx) != NULL &&
           EVP_CIPHER_CTX_get_mode(ctx) == EVP_CIPH_ECB_MODE;
}

int EVP_CIPHER_CTX_set_padding(EVP_CIPHER_CTX* ctx, int pad) {
    static SetPaddingFn real;
    if (real == NULL) {
        real = (SetPaddingFn)dlsym(RTLD_NEXT, "EVP_CIPHER_CTX_set_padding");
    }
    if (EVP_CIPHER_CTX_get0_cipher(ctx) == NULL) {
        return 1;
    }
    return real(ctx, IsEcb(ctx) ? 0 : pad);
}

int EVP_CipherInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* type, ENGINE* impl,
                      const unsigned char* key, const unsigned char* iv, int enc) {
    static CipherInitFn real;
    if (real == NULL) {
        real = (CipherInitFn)dlsym(RTLD_NEXT, "EVP_CipherInit_ex");
    }
    const int r = real(ctx, type, impl, key, iv, enc);
    if (r == 1 && IsEcb(ctx)) {
        EVP_CIPHER_CTX_set_padding(ctx, 0);
    }
    return r;
}
