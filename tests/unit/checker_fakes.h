#pragma once
// Small checkers with known answers for the framework and dispatch tests.
#include <cstring>
#include <string>

#include "base/bytes.h"
#include "filetypes/base_type.h"

namespace kestrel::testing {

// Accepts `sig` at `offset`; then, by kind: the size is the 32-bit field after the signature, or a
// search for "<END>" decides it, or nothing does (its data check always fails).
class FakeType : public CBaseType {
public:
    enum Kind { kHeaderSize, kFooter, kNoData };
    FakeType(std::string ext, std::string sig, uint16_t offset, Kind kind)
        : m_sig(std::move(sig)), m_offset(offset), m_kind(kind) {
        m_ext = std::move(ext);
        m_signatures.push_back({m_offset, {m_sig.begin(), m_sig.end()}});
    }
    bool CheckHead(CCheckParameter& p) override {
        p.m_pHead = reinterpret_cast<const uint8_t*>(m_sig.data());
        p.m_headLen = uint32_t(m_sig.size());
        p.m_headOffset = m_offset;
        if (!MatchSignature(p)) return false;
        if (m_kind == kHeaderSize) {
            ByteView v(p.m_pData, p.m_dataLen);
            size_t at = m_offset + m_sig.size();
            if (!v.Has(at, 4)) return false;
            SetFileSize(p, v.U32(at));
        }
        return true;
    }
    bool GetFooter(CCheckParameter& p) override {
        if (m_kind != kFooter) return CBaseType::GetFooter(p);
        p.m_pFoot = reinterpret_cast<const uint8_t*>("<END>");
        p.m_footLen = 5;
        return true;
    }

private:
    std::string m_sig;
    uint16_t m_offset;
    Kind m_kind;
};

// No declared signature: accepts any sector whose byte 100 is 0x5A and sets a size of 600 bytes.
class FallbackType : public CBaseType {
public:
    FallbackType() { m_ext = "fb"; }
    bool CheckHead(CCheckParameter& p) override {
        ByteView v(p.m_pData, p.m_dataLen);
        if (!p.m_pItem || v.U8(100) != 0x5A || v.failed()) return false;
        p.m_pItem->extension = m_ext;
        return SetFileSize(p, 600);
    }
};

}  // namespace kestrel::testing
