#include "QBHasher.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "QBCheck.h"
#include "QBHex.h"

// The saved state must be the plain MD5_CTX / SHA_CTX layout that stored records hold, and
// OpenSSL 3's provider digests do not expose theirs. So the running digest uses OpenSSL's
// low-level MD5 and SHA-1 functions, which are deprecated; silence that here only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/md5.h>
#include <openssl/sha.h>

namespace {

struct Md5Functions {
    using Ctx = MD5_CTX;
    static constexpr size_t kChainingWords = 4;
    static constexpr size_t kDigestLength = MD5_DIGEST_LENGTH;
    static int init(Ctx* c) { return MD5_Init(c); }
    static int update(Ctx* c, const void* data, size_t length) { return MD5_Update(c, data, length); }
    static int final(unsigned char* out, Ctx* c) { return MD5_Final(out, c); }
    static std::array<MD5_LONG*, kChainingWords> chaining(Ctx& c) { return {&c.A, &c.B, &c.C, &c.D}; }
};

struct Sha1Functions {
    using Ctx = SHA_CTX;
    static constexpr size_t kChainingWords = 5;
    static constexpr size_t kDigestLength = SHA_DIGEST_LENGTH;
    static int init(Ctx* c) { return SHA1_Init(c); }
    static int update(Ctx* c, const void* data, size_t length) { return SHA1_Update(c, data, length); }
    static int final(unsigned char* out, Ctx* c) { return SHA1_Final(out, c); }
    static std::array<SHA_LONG*, kChainingWords> chaining(Ctx& c) {
        return {&c.h0, &c.h1, &c.h2, &c.h3, &c.h4};
    }
};

constexpr size_t kBlockLength = 64;

void putWord(unsigned char* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

uint32_t getWord(const unsigned char* in) {
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// The running digest of one algorithm and its saved-state form: the chaining words, the
// bit count Nl and Nh, the 64 bytes of the incomplete block and its byte count num, each
// word as 4 little-endian bytes.
class QBHasher::Context {
public:
    virtual ~Context() = default;

    // The context for this digest, or null when it has no saved-state form.
    static std::unique_ptr<Context> create(const EVP_MD* digest);

    virtual bool init() = 0;
    virtual bool update(const void* data, size_t length) = 0;
    // Writes digestLength() bytes.
    virtual bool final(unsigned char* out) = 0;
    virtual size_t digestLength() const = 0;
    virtual size_t stateLength() const = 0;
    virtual void saveState(unsigned char* out) const = 0;
    // Takes stateLength() bytes; false, with nothing changed, when they cannot be the state of
    // a running digest.
    virtual bool loadState(const unsigned char* in) = 0;

private:
    template <typename F>
    class LowLevel;
};

template <typename F>
class QBHasher::Context::LowLevel : public QBHasher::Context {
public:
    static constexpr size_t kStateLength = 4 * (F::kChainingWords + 2) + kBlockLength + 4;
    static_assert(kStateLength == sizeof(typename F::Ctx), "saved state must match OpenSSL's context");

    bool init() override { return F::init(&m_ctx) == 1; }
    bool update(const void* data, size_t length) override { return F::update(&m_ctx, data, length) == 1; }
    bool final(unsigned char* out) override { return F::final(out, &m_ctx) == 1; }
    size_t digestLength() const override { return F::kDigestLength; }
    size_t stateLength() const override { return kStateLength; }

    void saveState(unsigned char* out) const override {
        auto& ctx = const_cast<typename F::Ctx&>(m_ctx);
        for (auto* word : F::chaining(ctx)) {
            putWord(out, *word);
            out += 4;
        }
        putWord(out, m_ctx.Nl);
        putWord(out + 4, m_ctx.Nh);
        std::memcpy(out + 8, m_ctx.data, kBlockLength);
        putWord(out + 8 + kBlockLength, m_ctx.num);
    }

    bool loadState(const unsigned char* in) override {
        const unsigned char* counts = in + 4 * F::kChainingWords;
        uint32_t nl = getWord(counts);
        uint32_t num = getWord(counts + 8 + kBlockLength);
        // num indexes the block buffer on the next update: it must stay inside it. In every
        // state the digest itself produces, it is the byte count modulo 64 and the bit
        // count is whole bytes.
        if (num >= kBlockLength || nl % 8 != 0 || (nl / 8) % kBlockLength != num) {
            return false;
        }
        typename F::Ctx loaded;
        std::memset(&loaded, 0, sizeof loaded);
        auto words = F::chaining(loaded);
        for (size_t i = 0; i < F::kChainingWords; ++i) {
            *words[i] = getWord(in + 4 * i);
        }
        loaded.Nl = nl;
        loaded.Nh = getWord(counts + 4);
        std::memcpy(loaded.data, counts + 8, kBlockLength);
        loaded.num = num;
        m_ctx = loaded;
        return true;
    }

private:
    typename F::Ctx m_ctx{};
};

std::unique_ptr<QBHasher::Context> QBHasher::Context::create(const EVP_MD* digest) {
    switch (digest == nullptr ? NID_undef : EVP_MD_get_type(digest)) {
        case NID_md5:
            return std::make_unique<LowLevel<Md5Functions>>();
        case NID_sha1:
            return std::make_unique<LowLevel<Sha1Functions>>();
        default:
            return nullptr;
    }
}

#pragma GCC diagnostic pop

QBHasher::QBHasher() = default;

QBHasher::~QBHasher() {
    close();
}

QBHasher* QBHasher::createInstance(const QBHashAlgorithm* algorithm) {
    if (algorithm == QBHashAlgorithm::md5()) {
        return new QBMd5Hasher;
    }
    if (algorithm == QBHashAlgorithm::sha1()) {
        return new QBSha1Hasher;
    }
    QBLOG(QB_HASH_ALGORITHM, WARN, "Unsupported algorithm ",
          algorithm == nullptr ? std::string("(null)") : algorithm->toString());
    return nullptr;
}

bool QBHasher::open() {
    if (m_context) {
        QBLOG(QB_HASH_ALGORITHM, WARN, "Already opened");
        return false;
    }
    m_digest.clear();
    m_context = Context::create(getMessageDigest());
    if (!m_context || !m_context->init()) {
        QBLOG(QB_HASH_ALGORITHM, WARN, "EVP_DigestInit() resulted in a failure for hash algorithm ",
              getAlgorithm()->toString());
        close();
        return false;
    }
    return true;
}

void QBHasher::close() {
    m_context.reset();
    m_digest.clear();
}

bool QBHasher::add(const void* buffer, size_t length) {
    QBASSERT(QB_HASH_ALGORITHM, buffer != NULL);
    if (!m_context && !open()) {
        return false;
    }
    if (length == 0) {
        QBLOG(QB_HASH_ALGORITHM, INFO, "Adding a buffer with length 0, ignoring");
        return true;
    }
    if (!m_context->update(buffer, length)) {
        QBLOG(QB_HASH_ALGORITHM, WARN, "EVP_DigestUpdate() failed");
        return false;
    }
    return true;
}

const std::string& QBHasher::computeAddedHash() {
    if (!m_context) {
        QBLOG(QB_HASH_ALGORITHM, INFO, "Hashing 0 bytes of data");
        open();
    }
    bool done = false;
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t length = 0;
    if (m_context) {
        const size_t digestLength = static_cast<size_t>(EVP_MD_get_size(getMessageDigest()));
        length = m_context->digestLength();
        QBASSERT(QB_HASH_ALGORITHM, length == digestLength);
        done = m_context->final(out);
        m_context.reset();
    }
    if (done) {
        m_digest.assign(reinterpret_cast<const char*>(out), length);
    } else {
        QBLOG(QB_HASH_ALGORITHM, WARN, "EVP_DigestFinal() resulted in a failure");
        m_digest.clear();
    }
    return m_digest;
}

const std::string& QBHasher::computeHash(const void* buffer, size_t length) {
    if (m_context) {
        QBLOG(QB_HASH_ALGORITHM, WARN, "Context already created for call that expects no context");
    }
    if (add(buffer, length)) {
        return computeAddedHash();
    }
    m_digest.clear();
    return m_digest;
}

std::string QBHasher::serialize() const {
    if (!m_context) {
        if (m_digest.empty()) {
            QBLOG(QB_HASH_ALGORITHM, WARN,
                  "Nothing to compute the hash of and the hash was not previously computed");
        }
        return std::string();
    }
    std::string bytes(m_context->stateLength(), '\0');
    m_context->saveState(reinterpret_cast<unsigned char*>(bytes.data()));
    return QBToHex(bytes);
}

bool QBHasher::deserialize(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    // The text comes from a state file and may be cut short or damaged: read it into a fresh
    // context first and take it only when it is whole and consistent.
    std::unique_ptr<Context> loaded = Context::create(getMessageDigest());
    bool valid = loaded && text.size() == 2 * loaded->stateLength();
    for (size_t i = 0; valid && i < text.size(); ++i) {
        valid = isHexDigit(text[i]);
    }
    std::string bytes(valid ? loaded->stateLength() : 0, '\0');
    if (valid) {
        QBHexToBytes(text, reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
    }
    if (!valid || !loaded->loadState(reinterpret_cast<const unsigned char*>(bytes.data()))) {
        QBLOG(QB_HASH_ALGORITHM, WARN, "Ignoring a saved ", getAlgorithm()->toString(),
              " hashing state that is not valid (", text.size(), " characters)");
        return false;
    }
    if (m_context) {
        QBLOG(QB_HASH_ALGORITHM, WARN, "deserializing saved context is overwriting existing hashing state.");
    } else if (!open()) {
        QBLOG(QB_HASH_ALGORITHM, WARN, "can't open");
        return false;
    }
    m_context = std::move(loaded);
    return true;
}
