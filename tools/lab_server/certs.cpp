/*
 * Makes a self-signed P-256 authority and a server certificate signed by it, and keeps both in the
 * state folder. ensure_certificates drives the rest: it loads the authority's certificate and key,
 * replaces both if either cannot be read, and then makes a server pair when the authority is new
 * or a server file is absent. OpenSSL objects are owned by unique_ptrs with their own deleters,
 * and fail turns the OpenSSL error queue into an exception.
 */
#include "certs.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

namespace lab {

namespace fs = std::filesystem;

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

[[noreturn]] void fail(const std::string& what)
{
    char buffer[256] = {};
    // ERR_get_error removes the oldest entry of this thread's queue; the sized variant cuts a long
    // text to the buffer and terminates it.
    ERR_error_string_n(ERR_get_error(), buffer, sizeof buffer);
    throw std::runtime_error(what + ": " + buffer);
}

Pkey new_key()
{
    Pkey key(EVP_EC_gen("P-256"));
    if (!key)
        fail("key generation");
    return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Values such as "hash" and "keyid" are computed from the two certificates in this context, so
    // the subject's public key must be set before add_ext is called.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        fail("certificate extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long days)
{
    Cert cert(X509_new());
    if (!cert)
        fail("certificate");
    // The field counts from zero: 2 means X.509 v3, the version that may carry extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
        fail("serial number");
    // Clearing the top bit keeps the encoded number within 16 bytes: 0x9C becomes 0x1C, where a
    // set bit would cost DER an extra leading zero byte.
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    // Starting an hour in the past lets a client whose clock runs slightly behind accept a
    // certificate made just now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Lumivast lab stand-in"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    // Without an issuer the certificate names itself as issuer and is signed with its own key
    // below.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (!issuer) {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
        // This identifier is taken from the issuer's subject key identifier, so the authority's
        // certificate must carry one; the branch above adds it.
        add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers everything set above.
    if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0)
        fail("signing");
    return cert;
}

std::FILE* open_out(const fs::path& path, bool secret)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        throw std::runtime_error("cannot write " + path.string());
    if (secret)
        ::chmod(path.c_str(), 0600);
    return file;
}

void write_cert(const fs::path& path, X509* cert)
{
    std::FILE* file = open_out(path, false);
    const bool ok = PEM_write_X509(file, cert) == 1;
    // fclose runs first in the condition, so the file is closed even after a failed write, and
    // buffered data that cannot reach the disk is noticed too.
    if (std::fclose(file) != 0 || !ok)
        fail("writing " + path.string());
}

void write_key(const fs::path& path, EVP_PKEY* key)
{
    std::FILE* file = open_out(path, true);
    const bool ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (std::fclose(file) != 0 || !ok)
        fail("writing " + path.string());
}

Cert read_cert(const fs::path& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    // A file that cannot be opened and one that does not parse both come back as null, which
    // ensure_certificates answers with a new authority.
    if (!file)
        return nullptr;
    Cert cert(PEM_read_X509(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    return cert;
}

Pkey read_key(const fs::path& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return nullptr;
    Pkey key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    return key;
}

} // namespace

CertFiles ensure_certificates(const fs::path& state_dir)
{
    CertFiles files{state_dir / "ca.pem", state_dir / "server.pem", state_dir / "server-key.pem"};
    const fs::path ca_key_path = state_dir / "ca-key.pem";

    Cert ca = read_cert(files.ca);
    Pkey ca_key = read_key(ca_key_path);
    bool new_ca = false;
    // Certificate and key are only useful together, so losing one replaces both.
    if (!ca || !ca_key) {
        ca_key = new_key();
        ca = new_cert(ca_key.get(), "Lumivast lab stand-in CA", nullptr, nullptr, 3650);
        write_key(ca_key_path, ca_key.get());
        write_cert(files.ca, ca.get());
        new_ca = true;
    }
    // A server certificate signed by the previous authority would not verify against the new
    // ca.pem, hence new_ca forces a new pair.
    if (new_ca || !fs::exists(files.server_cert) || !fs::exists(files.server_key)) {
        Pkey key = new_key();
        Cert cert = new_cert(key.get(), "127.0.0.1", ca.get(), ca_key.get(), 825);
        write_key(files.server_key, key.get());
        write_cert(files.server_cert, cert.get());
    }
    return files;
}

} // namespace lab
