/*
 * Checks that the sniffers read a host name from the first bytes of HTTP, TLS and QUIC traffic,
 * and that they tell input that is incomplete from input that can never fit. HTTP and TLS are
 * streams, so a cut-off start asks for more, while a cut-off QUIC datagram is refused. Hellos come
 * from OpenSSL, from hand-built messages with one field off, and from published QUIC packets. For
 * QUIC, a hello is cut into CRYPTO frames, sealed into packets and offered either to the stateless
 * SniffQuic or to a QuicSniffer, which keeps its state from one datagram to the next.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "engine/sniff/quic_protection.h"
#include "engine/sniff/sniff.h"
#include "unit/engine/sniff_craft.h"

namespace orv::engine::sniff {

// Found by gtest through the enum's namespace.
void PrintTo(Verdict v, std::ostream* os) {
  *os << (v == Verdict::kFound ? "kFound" : v == Verdict::kNeedMore ? "kNeedMore" : "kNotThis");
}

namespace {

using craft::Bytes;
using craft::Hex;
using craft::Text;

// kFound "name" or, with an empty name, the other verdict.
void ExpectSniffed(const Sniffed& s, Verdict verdict, const std::string& name = "") {
  // The name is compared for every verdict, so a result other than kFound must leave it empty.
  EXPECT_EQ(s.verdict, verdict);
  EXPECT_EQ(s.name, name);
}

// Every proper prefix of a stream is kNeedMore: no early refusal, no name
// read from bytes that are not all there.
template <typename Sniff>
void ExpectPrefixesNeedMore(Sniff sniff, const Bytes& bytes) {
  // Starts with the empty prefix and stops one byte short of the whole. The ASSERT ends the loop
  // at the first wrong length, which its message gives.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    Sniffed s = sniff(std::span(bytes).first(n));
    ASSERT_EQ(s.verdict, Verdict::kNeedMore) << "prefix of " << n << " bytes";
  }
}

// ---- HTTP ----

struct HttpCase {
  // host is the expected name, lower-cased and without port or final dot, and empty unless the
  // verdict is kFound.
  const char* name;
  std::string request;
  Verdict verdict;
  std::string host;
};

TEST(SniffHttp, Requests) {
  // GE may still grow into GET, so it needs more; GETX is refused at once because a space must
  // follow the method. Requests whose host is doubtful are refused rather than guessed at: two
  // Host lines, a space before the colon, a folded line, userinfo. An IPv6 literal is refused
  // because it is an address and not a name.
  const HttpCase cases[] = {
      {"host", "GET / HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n", Verdict::kFound, "example.com"},
      {"port", "GET / HTTP/1.1\r\nHost: example.com:8080\r\n\r\n", Verdict::kFound, "example.com"},
      {"lower-cased", "HEAD / HTTP/1.0\r\nHOST: WWW.Example.COM.\r\n\r\n", Verdict::kFound, "www.example.com"},
      {"spaces round the value", "POST /x HTTP/1.1\r\nhost:\t example.com \r\n\r\nbody", Verdict::kFound,
       "example.com"},
      {"bare LF lines", "GET / HTTP/1.1\nHost: example.com\n\n", Verdict::kFound, "example.com"},
      {"absolute URI wins over Host", "GET http://Proxy.Example:80/p?q HTTP/1.1\r\nHost: other.com\r\n\r\n",
       Verdict::kFound, "proxy.example"},
      {"absolute URI, no Host", "OPTIONS https://a.example HTTP/1.1\r\n\r\n", Verdict::kFound, "a.example"},
      {"CONNECT authority", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", Verdict::kFound,
       "example.com"},
      {"incomplete method", "GE", Verdict::kNeedMore, ""},
      {"incomplete request line", "GET /index.html HT", Verdict::kNeedMore, ""},
      {"header block not ended", "GET / HTTP/1.1\r\nHost: example.com\r\n", Verdict::kNeedMore, ""},
      {"TLS", "\x16\x03\x01\x02\x00\x01", Verdict::kNotThis, ""},
      {"SSH", "SSH-2.0-OpenSSH_9.6\r\n", Verdict::kNotThis, ""},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Verdict::kNotThis, ""},
      {"method in lower case", "get / HTTP/1.1\r\nHost: example.com\r\n\r\n", Verdict::kNotThis, ""},
      {"method without space", "GETX / HTTP/1.1\r\n", Verdict::kNotThis, ""},
      {"other version", "GET / HTTP/2.0\r\nHost: example.com\r\n\r\n", Verdict::kNotThis, ""},
      {"no Host", "GET / HTTP/1.0\r\nAccept: */*\r\n\r\n", Verdict::kNotThis, ""},
      {"empty Host", "GET / HTTP/1.1\r\nHost: \r\n\r\n", Verdict::kNotThis, ""},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a.com\r\nHost: b.com\r\n\r\n", Verdict::kNotThis, ""},
      {"space before colon", "GET / HTTP/1.1\r\nHost : example.com\r\n\r\n", Verdict::kNotThis, ""},
      {"folded line", "GET / HTTP/1.1\r\nHost: example.com\r\n x\r\n\r\n", Verdict::kNotThis, ""},
      {"line without colon", "GET / HTTP/1.1\r\nexample.com\r\n\r\n", Verdict::kNotThis, ""},
      {"IPv6 literal", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", Verdict::kNotThis, ""},
      {"named port", "GET / HTTP/1.1\r\nHost: example.com:http\r\n\r\n", Verdict::kNotThis, ""},
      {"empty label", "GET / HTTP/1.1\r\nHost: example..com\r\n\r\n", Verdict::kNotThis, ""},
      {"userinfo", "GET http://user@example.com/ HTTP/1.1\r\n\r\n", Verdict::kNotThis, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSniffed(SniffHttp(Text(c.request)), c.verdict, c.host);
  }
}

TEST(SniffHttp, EveryPrefixOfARequestNeedsMore) {
  ExpectPrefixesNeedMore(SniffHttp, Text("GET /a HTTP/1.1\r\nHost: example.com\r\nUser-Agent: t\r\n\r\n"));
}

// The header block must end within 8 KiB.
TEST(SniffHttp, HeaderBlockCap) {
  // Builds a request of exactly size bytes, the 4 being the blank line's CRLF pairs. The head has
  // 42 characters, so 8192 takes 8146 of padding.
  auto request = [](std::size_t size) {
    std::string head = "GET / HTTP/1.1\r\nHost: example.com\r\nX-Pad: ";
    return Text(head + std::string(size - head.size() - 4, 'p') + "\r\n\r\n");
  };
  // The limit is inclusive: a block of 8192 bytes passes and one of 8193 does not.
  ExpectSniffed(SniffHttp(request(8 * 1024)), Verdict::kFound, "example.com");
  ExpectSniffed(SniffHttp(request(8 * 1024 + 1)), Verdict::kNotThis);
  Bytes open = request(20 * 1024);
  // At 8191 bytes without an end the block could still close in time. At 8192 no later byte can
  // bring it under the limit, so waiting would be pointless.
  ExpectSniffed(SniffHttp(std::span(open).first(8 * 1024 - 1)), Verdict::kNeedMore);
  ExpectSniffed(SniffHttp(std::span(open).first(8 * 1024)), Verdict::kNotThis);
}

// ---- TLS ----

// The first flight of OpenSSL's own client: its ClientHello in records.
Bytes OpenSslClientHello(const char* host) {
  // The memory BIOs replace a socket: the client's output gathers in out, while in stays empty. A
  // null host leaves the server_name extension out.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // ssl owns both BIOs from here on and SSL_free releases them, so out has to be read before that
  // call.
  SSL_set_bio(ssl, in, out);
  if (host) SSL_set_tlsext_host_name(ssl, host);
  SSL_connect(ssl);  // wants to read the server's answer: the hello is written by then
  Bytes bytes(static_cast<std::size_t>(BIO_pending(out)));
  BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return bytes;
}

// The handshake messages inside records made by OpenSslClientHello.
Bytes Unframe(const Bytes& records) {
  // Strips each record's 5-byte header of type, version and length, and joins the payloads. Tests
  // can then cut the handshake into records of their own choosing.
  Bytes out;
  for (std::size_t pos = 0; pos + 5 <= records.size();) {
    // Big-endian length: the bytes 02 05 give 517.
    std::size_t length = records[pos + 3] << 8 | records[pos + 4];
    craft::Append(out, std::span(records).subspan(pos + 5, length));
    pos += 5 + length;
  }
  return out;
}

TEST(SniffTls, OpenSslClientHello) {
  Bytes hello = OpenSslClientHello("WWW.Example.COM");
  // Guards the prefix loop below, which would pass without checking anything if the hello were
  // empty.
  ASSERT_GT(hello.size(), 100u);
  ExpectSniffed(SniffTls(hello), Verdict::kFound, "www.example.com");
  ExpectPrefixesNeedMore(SniffTls, hello);
  // Bytes after the hello (a client's early data, say) change nothing.
  Bytes more = hello;
  // A whole application data record: type 23, version 3.3, length 1 and one byte of content.
  more.insert(more.end(), {23, 3, 3, 0, 1, 0});
  ExpectSniffed(SniffTls(more), Verdict::kFound, "www.example.com");
}

TEST(SniffTls, HelloAcrossRecords) {
  // Uses the bare handshake message, so that a cut falls at a known offset of the message and not
  // of OpenSSL's own record.
  Bytes handshake = Unframe(OpenSslClientHello("example.com"));
  // Cuts inside the 4-byte handshake header, at its end, and in the body.
  for (std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{40}, handshake.size() - 1}) {
    SCOPED_TRACE(cut);
    Bytes records = craft::Records(handshake, {cut});
    ExpectSniffed(SniffTls(records), Verdict::kFound, "example.com");
    ExpectPrefixesNeedMore(SniffTls, records);
  }
  // The extreme case: a cut after every byte puts each one in its own record, so even the
  // message's length field has to be collected from several records.
  std::vector<std::size_t> every_byte;
  for (std::size_t i = 1; i < handshake.size(); ++i) every_byte.push_back(i);
  ExpectSniffed(SniffTls(craft::Records(handshake, every_byte)), Verdict::kFound, "example.com");
}

// The hello is complete, so no further bytes could add a name, and the verdict is kNotThis and not
// kNeedMore.
TEST(SniffTls, NoServerName) { ExpectSniffed(SniffTls(OpenSslClientHello(nullptr)), Verdict::kNotThis); }

// A ClientHello message built field by field around the given extensions.
Bytes ClientHelloMessage(const Bytes& extensions, std::uint8_t type = 1) {
  // The body starts with version 3.3 and its length is known only at the end, so it is built first
  // and then put behind the type and a 3-byte length. With empty extensions the block is still
  // written, with length 0.
  Bytes body = {3, 3};
  body.resize(2 + 32, 0xaa);                    // random
  body.push_back(0);                            // session id
  body.insert(body.end(), {0, 2, 0x13, 0x01});  // one suite
  body.insert(body.end(), {1, 0});              // null compression
  craft::AppendUint(body, extensions.size(), 2);
  craft::Append(body, extensions);
  Bytes message = {type};
  craft::AppendUint(message, body.size(), 3);
  craft::Append(message, body);
  return message;
}

// Lays out type, length and data with 2-byte numbers. The length follows from data, so tests that
// want a false one alter the bytes afterwards.
Bytes Extension(std::uint16_t type, const Bytes& data) {
  Bytes e;
  craft::AppendUint(e, type, 2);
  craft::AppendUint(e, data.size(), 2);
  craft::Append(e, data);
  return e;
}

// server_name data listing (name type, name) entries.
Bytes ServerNames(std::vector<std::pair<std::uint8_t, std::string>> names) {
  // Each entry is a type byte, a 2-byte length and the name; the whole list gets its own 2-byte
  // length. example.com makes an entry of 14 bytes and data of 16.
  Bytes list;
  for (const auto& [type, name] : names) {
    list.push_back(type);
    craft::AppendUint(list, name.size(), 2);
    craft::Append(list, Text(name));
  }
  Bytes data;
  craft::AppendUint(data, list.size(), 2);
  craft::Append(data, list);
  return data;
}

// Extension type 0 is server_name, and name type 0 inside it is a host name.
Bytes Sni(const std::string& name) { return Extension(0, ServerNames({{0, name}})); }

Bytes Concat(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const auto& p : pieces) craft::Append(out, p);
  return out;
}

// bytes is a record stream, not a bare handshake message; host stays empty for hellos that must
// not give a name.
struct TlsCase {
  const char* name;
  Bytes bytes;
  Verdict verdict;
  std::string host;
};

TEST(SniffTls, CraftedHellos) {
  // An extension to stand in front of server_name, so that the reader has to step over it by its
  // length.
  const Bytes alpn = Extension(16, Hex("0003 02 6832"));
  // No label is over the limit of 63. Adding one more d gives a label of 62 and a total of 254, so
  // that case fails on the total length alone.
  const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(61, 'd');  // 253 characters
  Bytes trailing = ClientHelloMessage(Sni("example.com"));
  // The extra byte is counted in the message length but not in the extensions length. Index 3 is
  // the low byte of the 3-byte message length, which goes from 63 to 64 without a carry.
  trailing.push_back(0);  // past the extensions, inside the message's length
  trailing[3] += 1;
  Bytes overrun = ClientHelloMessage(Sni("example.com"));
  overrun[overrun.size() - 13] = 0xff;  // the server_name extension's length
  // The first record is a 5-byte header and 10 bytes of the hello, so offset 15 falls exactly
  // between the two records. A complete record of type 20 goes in there.
  Bytes ccs_between = craft::Records(ClientHelloMessage(Sni("example.com")), {10});
  ccs_between.insert(ccs_between.begin() + 15, {20, 3, 3, 0, 1, 1});

  // Two hellos sit at the size limit. Length 3ffc is 16380, which with the 4-byte header makes
  // 16384 and may go on; 3ffd makes 16385 and is refused. The NUL case passes its length of 14
  // explicitly, since a plain literal would end at the NUL and leave a valid good.com.
  const TlsCase cases[] = {
      {"after another extension", craft::Records(ClientHelloMessage(Concat({alpn, Sni("example.com")}))),
       Verdict::kFound, "example.com"},
      {"other name types passed over",
       craft::Records(ClientHelloMessage(Extension(0, ServerNames({{7, "x"}, {0, "example.com"}})))), Verdict::kFound,
       "example.com"},
      {"253 characters", craft::Records(ClientHelloMessage(Sni(longest))), Verdict::kFound, longest},
      {"254 characters", craft::Records(ClientHelloMessage(Sni(longest + "d"))), Verdict::kNotThis, ""},
      {"label of 64", craft::Records(ClientHelloMessage(Sni(std::string(64, 'a') + ".com"))), Verdict::kNotThis, ""},
      {"empty label", craft::Records(ClientHelloMessage(Sni("a..com"))), Verdict::kNotThis, ""},
      {"empty name", craft::Records(ClientHelloMessage(Sni(""))), Verdict::kNotThis, ""},
      {"space in name", craft::Records(ClientHelloMessage(Sni("exa mple.com"))), Verdict::kNotThis, ""},
      {"NUL in name", craft::Records(ClientHelloMessage(Sni(std::string("good.com\0.evil", 14)))), Verdict::kNotThis,
       ""},
      {"two server_name extensions", craft::Records(ClientHelloMessage(Concat({Sni("a.com"), Sni("b.com")}))),
       Verdict::kNotThis, ""},
      {"two host names", craft::Records(ClientHelloMessage(Extension(0, ServerNames({{0, "a.com"}, {0, "b.com"}})))),
       Verdict::kNotThis, ""},
      {"only other name types", craft::Records(ClientHelloMessage(Extension(0, ServerNames({{7, "a.com"}})))),
       Verdict::kNotThis, ""},
      {"empty name list", craft::Records(ClientHelloMessage(Extension(0, Hex("0000")))), Verdict::kNotThis, ""},
      {"no extensions", craft::Records(ClientHelloMessage({})), Verdict::kNotThis, ""},
      {"bytes after the extensions", craft::Records(trailing), Verdict::kNotThis, ""},
      {"extension past the block", craft::Records(overrun), Verdict::kNotThis, ""},
      {"ServerHello", craft::Records(ClientHelloMessage(Sni("example.com"), 2)), Verdict::kNotThis, ""},
      {"alert record", Hex("15 0303 0002 0228"), Verdict::kNotThis, ""},
      {"SSL 2 record version", Hex("16 0200 0005 0100"), Verdict::kNotThis, ""},
      {"empty record", Hex("16 0301 0000"), Verdict::kNotThis, ""},
      {"record over 16 KiB", Hex("16 0301 4001"), Verdict::kNotThis, ""},
      // Refused from its header alone, before any more arrives.
      {"hello over 16 KiB", Hex("16 0301 0004 01003ffd"), Verdict::kNotThis, ""},
      {"hello of 16 KiB, header only", Hex("16 0301 0004 01003ffc"), Verdict::kNeedMore, ""},
      {"CCS record between the hello's records", ccs_between, Verdict::kNotThis, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSniffed(SniffTls(c.bytes), c.verdict, c.host);
  }
}

// ---- QUIC ----

// RFC 9001 appendix A.2 and RFC 9369 appendix A.2: the same client Initial
// in versions 1 and 2, its ClientHello naming example.com.
const Bytes kRfcClientInitial =
    Hex("c000000001088394c8f03e5157080000 449e7b9aec34d1b1c98dd7689fb8ec11"
        "d242b123dc9bd8bab936b47d92ec356c 0bab7df5976d27cd449f63300099f399"
        "1c260ec4c60d17b31f8429157bb35a12 82a643a8d2262cad67500cadb8e7378c"
        "8eb7539ec4d4905fed1bee1fc8aafba1 7c750e2c7ace01e6005f80fcb7df6212"
        "30c83711b39343fa028cea7f7fb5ff89 eac2308249a02252155e2347b63d58c5"
        "457afd84d05dfffdb20392844ae81215 4682e9cf012f9021a6f0be17ddd0c208"
        "4dce25ff9b06cde535d0f920a2db1bf3 62c23e596d11a4f5a6cf3948838a3aec"
        "4e15daf8500a6ef69ec4e3feb6b1d98e 610ac8b7ec3faf6ad760b7bad1db4ba3"
        "485e8a94dc250ae3fdb41ed15fb6a8e5 eba0fc3dd60bc8e30c5c4287e53805db"
        "059ae0648db2f64264ed5e39be2e20d8 2df566da8dd5998ccabdae053060ae6c"
        "7b4378e846d29f37ed7b4ea9ec5d82e7 961b7f25a9323851f681d582363aa5f8"
        "9937f5a67258bf63ad6f1a0b1d96dbd4 faddfcefc5266ba6611722395c906556"
        "be52afe3f565636ad1b17d508b73d874 3eeb524be22b3dcbc2c7468d54119c74"
        "68449a13d8e3b95811a198f3491de3e7 fe942b330407abf82a4ed7c1b311663a"
        "c69890f4157015853d91e923037c227a 33cdd5ec281ca3f79c44546b9d90ca00"
        "f064c99e3dd97911d39fe9c5d0b23a22 9a234cb36186c4819e8b9c5927726632"
        "291d6a418211cc2962e20fe47feb3edf 330f2c603a9d48c0fcb5699dbfe58964"
        "25c5bac4aee82e57a85aaf4e2513e4f0 5796b07ba2ee47d80506f8d2c25e50fd"
        "14de71e6c418559302f939b0e1abd576 f279c4b2e0feb85c1f28ff18f58891ff"
        "ef132eef2fa09346aee33c28eb130ff2 8f5b766953334113211996d20011a198"
        "e3fc433f9f2541010ae17c1bf202580f 6047472fb36857fe843b19f5984009dd"
        "c324044e847a4f4a0ab34f719595de37 252d6235365e9b84392b061085349d73"
        "203a4a13e96f5432ec0fd4a1ee65accd d5e3904df54c1da510b0ff20dcc0c77f"
        "cb2c0e0eb605cb0504db87632cf3d8b4 dae6e705769d1de354270123cb11450e"
        "fc60ac47683d7b8d0f811365565fd98c 4c8eb936bcab8d069fc33bd801b03ade"
        "a2e1fbc5aa463d08ca19896d2bf59a07 1b851e6c239052172f296bfb5e724047"
        "90a2181014f3b94a4e97d117b4381303 68cc39dbb2d198065ae3986547926cd2"
        "162f40a29f0c3c8745c0f50fba3852e5 66d44575c29d39a03f0cda721984b6f4"
        "40591f355e12d439ff150aab7613499d bd49adabc8676eef023b15b65bfc5ca0"
        "6948109f23f350db82123535eb8a7433 bdabcb909271a6ecbcb58b936a88cd4e"
        "8f2e6ff5800175f113253d8fa9ca8885 c2f552e657dc603f252e1a8e308f76f0"
        "be79e2fb8f5d5fbbe2e30ecadd220723 c8c0aea8078cdfcb3868263ff8f09400"
        "54da48781893a7e49ad5aff4af300cd8 04a6b6279ab3ff3afb64491c85194aab"
        "760d58a606654f9f4400e8b38591356f bf6425aca26dc85244259ff2b19c41b9"
        "f96f3ca9ec1dde434da7d2d392b905dd f3d1f9af93d1af5950bd493f5aa731b4"
        "056df31bd267b6b90a079831aaf579be 0a39013137aac6d404f518cfd4684064"
        "7e78bfe706ca4cf5e9c5453e9f7cfd2b 8b4c8d169a44e55c88d4a9a7f9474241"
        "e221af44860018ab0856972e194cd934");

// The connection ID is the one used for version 1, but version 2 derives its keys with another
// salt and other labels, so the protected bytes differ throughout.
const Bytes kRfcClientInitialV2 =
    Hex("d76b3343cf088394c8f03e5157080000 449ea0c95e82ffe67b6abcdb4298b485"
        "dd04de806071bf03dceebfa162e75d6c 96058bdbfb127cdfcbf903388e99ad04"
        "9f9a3dd4425ae4d0992cfff18ecf0fdb 5a842d09747052f17ac2053d21f57c5d"
        "250f2c4f0e0202b70785b7946e992e58 a59ac52dea6774d4f03b55545243cf1a"
        "12834e3f249a78d395e0d18f4d766004 f1a2674802a747eaa901c3f10cda5500"
        "cb9122faa9f1df66c392079a1b40f0de 1c6054196a11cbea40afb6ef5253cd68"
        "18f6625efce3b6def6ba7e4b37a40f77 32e093daa7d52190935b8da58976ff33"
        "12ae50b187c1433c0f028edcc4c2838b 6a9bfc226ca4b4530e7a4ccee1bfa2a3"
        "d396ae5a3fb512384b2fdd851f784a65 e03f2c4fbe11a53c7777c023462239dd"
        "6f7521a3f6c7d5dd3ec9b3f233773d4b 46d23cc375eb198c63301c21801f6520"
        "bcfb7966fc49b393f0061d974a2706df 8c4a9449f11d7f3d2dcbb90c6b877045"
        "636e7c0c0fe4eb0f697545460c806910 d2c355f1d253bc9d2452aaa549e27a1f"
        "ac7cf4ed77f322e8fa894b6a83810a34 b361901751a6f5eb65a0326e07de7c12"
        "16ccce2d0193f958bb3850a833f7ae43 2b65bc5a53975c155aa4bcb4f7b2c4e5"
        "4df16efaf6ddea94e2c50b4cd1dfe060 17e0e9d02900cffe1935e0491d77ffb4"
        "fdf85290fdd893d577b1131a610ef6a5 c32b2ee0293617a37cbb08b847741c3b"
        "8017c25ca9052ca1079d8b78aebd4787 6d330a30f6a8c6d61dd1ab5589329de7"
        "14d19d61370f8149748c72f132f0fc99 f34d766c6938597040d8f9e2bb522ff9"
        "9c63a344d6a2ae8aa8e51b7b90a4a806 105fcbca31506c446151adfeceb51b91"
        "abfe43960977c87471cf9ad4074d30e1 0d6a7f03c63bd5d4317f68ff325ba3bd"
        "80bf4dc8b52a0ba031758022eb025cdd 770b44d6d6cf0670f4e990b22347a7db"
        "848265e3e5eb72dfe8299ad7481a4083 22cac55786e52f633b2fb6b614eaed18"
        "d703dd84045a274ae8bfa73379661388 d6991fe39b0d93debb41700b41f90a15"
        "c4d526250235ddcd6776fc77bc97e7a4 17ebcb31600d01e57f32162a8560cacc"
        "7e27a096d37a1a86952ec71bd89a3e9a 30a2a26162984d7740f81193e8238e61"
        "f6b5b984d4d3dfa033c1bb7e4f0037fe bf406d91c0dccf32acf423cfa1e70710"
        "10d3f270121b493ce85054ef58bada42 310138fe081adb04e2bd901f2f13458b"
        "3d6758158197107c14ebb193230cd115 7380aa79cae1374a7c1e5bbcb80ee23e"
        "06ebfde206bfb0fcbc0edc4ebec30966 1bdd908d532eb0c6adc38b7ca7331dce"
        "8dfce39ab71e7c32d318d136b6100671 a1ae6a6600e3899f31f0eed19e3417d1"
        "34b90c9058f8632c798d4490da498730 7cba922d61c39805d072b589bd52fdf1"
        "e86215c2d54e6670e07383a27bbffb5a ddf47d66aa85a0c6f9f32e59d85a44dd"
        "5d3b22dc2be80919b490437ae4f36a0a e55edf1d0b5cb4e9a3ecabee93dfc6e3"
        "8d209d0fa6536d27a5d6fbb17641cde2 7525d61093f1b28072d111b2b4ae5f89"
        "d5974ee12e5cf7d5da4d6a31123041f3 3e61407e76cffcdcfd7e19ba58cf4b53"
        "6f4c4938ae79324dc402894b44faf8af bab35282ab659d13c93f70412e85cb19"
        "9a37ddec600545473cfb5a05e08d0b20 9973b2172b4d21fb69745a262ccde96b"
        "a18b2faa745b6fe189cf772a9f84cbfc");

TEST(SniffQuic, InitialKeys) {
  // Tests the key derivation by itself, so that a fault there can be told from one in packet
  // parsing. The keys depend only on the version and the client's first destination connection ID.
  InitialKeys v1;
  ASSERT_TRUE(DeriveClientInitialKeys(*FindQuicVersion(1), craft::kRfcDcid, v1));
  EXPECT_EQ(Bytes(v1.key.begin(), v1.key.end()), Hex("1f369613dd76d5467730efcbe3b1a22d"));  // RFC 9001 A.1
  EXPECT_EQ(Bytes(v1.iv.begin(), v1.iv.end()), Hex("fa044b2f42a3fd3b46fb255c"));
  EXPECT_EQ(Bytes(v1.hp.begin(), v1.hp.end()), Hex("9f50449e04a0e810283a1e9933adedd2"));
  // The same connection ID under version 2 must give different values.
  InitialKeys v2;
  ASSERT_TRUE(DeriveClientInitialKeys(*FindQuicVersion(0x6b3343cf), craft::kRfcDcid, v2));
  EXPECT_EQ(Bytes(v2.key.begin(), v2.key.end()), Hex("8b1a0bc121284290a29e0971b5cd045d"));  // RFC 9369 A.1
  EXPECT_EQ(Bytes(v2.iv.begin(), v2.iv.end()), Hex("91f73e2351d8fa91660e909f"));
  EXPECT_EQ(Bytes(v2.hp.begin(), v2.hp.end()), Hex("45b95e15235d6f45a6b19cbcb0294ba9"));
}

TEST(SniffQuic, RfcClientInitials) {
  // Catches a lost or doubled digit in the long hex strings. 1200 bytes is also the least a
  // datagram with a client Initial may have.
  ASSERT_EQ(kRfcClientInitial.size(), 1200u);
  ASSERT_EQ(kRfcClientInitialV2.size(), 1200u);
  ExpectSniffed(SniffQuic(kRfcClientInitial), Verdict::kFound, "example.com");
  ExpectSniffed(SniffQuic(kRfcClientInitialV2), Verdict::kFound, "example.com");
  // Bytes after the packet (another packet, zeros) are not the Initial's.
  Bytes padded = kRfcClientInitial;
  // The packet's own Length ends it at byte 1200, so the 200 added zeros must not enter the
  // decryption.
  padded.resize(1400, 0);
  ExpectSniffed(SniffQuic(padded), Verdict::kFound, "example.com");
}

TEST(SniffQuic, DamagedRfcInitial) {
  // Offsets into the version 1 packet. The tag and ciphertext flips fail authentication; the
  // connection ID flip leads to other keys. The Length at bytes 16 and 17 is 1182, which from byte
  // 18 reaches exactly 1200, so the flip to 1183 runs past the end.
  const std::pair<const char*, std::size_t> flips[] = {
      {"tag", 1199},        {"ciphertext", 600}, {"protected packet number", 20},
      {"connection ID", 7}, {"version", 4},      {"Length", 17},
  };
  for (const auto& [name, at] : flips) {
    SCOPED_TRACE(name);
    // A new copy for each pass, so that just one bit is wrong at a time.
    Bytes damaged = kRfcClientInitial;
    damaged[at] ^= 0x01;
    ExpectSniffed(SniffQuic(damaged), Verdict::kNotThis);
  }
  // A datagram arrives whole or not at all, so a short one is refused instead of waited on, unlike
  // the prefixes of a TLS stream.
  for (std::size_t n = 0; n < kRfcClientInitial.size(); ++n) {
    ASSERT_EQ(SniffQuic(std::span(kRfcClientInitial).first(n)).verdict, Verdict::kNotThis) << n;
  }
}

// Gives each test a real hello to cut up and seal. OpenSSL puts fresh random bytes in it each
// time, so tests rely on offsets and sizes and not on fixed contents.
class SniffQuicSealed : public ::testing::Test {
 protected:
  Bytes hello_ = Unframe(OpenSslClientHello("quic.example.com"));
  // Bytes [from, to) of the hello, to its end by default.
  std::span<const std::uint8_t> Slice(std::size_t from, std::size_t to = std::dynamic_extent) {
    // The default end is the largest size_t, which min brings down to the hello's size. from must
    // not be past the end. The span points into hello_, so it is valid only while the fixture
    // lives.
    return std::span(hello_).subspan(from, std::min(to, hello_.size()) - from);
  }
};

TEST_F(SniffQuicSealed, VersionsAndPacketNumberSizes) {
  for (std::uint32_t version : {std::uint32_t{1}, std::uint32_t{0x6b3343cf}}) {
    // A packet number takes 1 to 4 bytes, and its size is itself under header protection. The
    // reader must unmask the first byte before it knows where the payload starts.
    for (std::size_t pn_size = 1; pn_size <= 4; ++pn_size) {
      SCOPED_TRACE(testing::Message() << std::hex << version << " pn size " << pn_size);
      Bytes datagram =
          craft::Seal({.version = version, .pn = 1, .pn_size = pn_size, .frames = craft::CryptoFrame(0, hello_)});
      ExpectSniffed(SniffQuic(datagram), Verdict::kFound, "quic.example.com");
    }
  }
}

TEST_F(SniffQuicSealed, FramesAroundTheCryptoData) {
  // After the type come largest 5, delay 0, one further range, a first range of 0, then the gap 2
  // and length 0 of that range.
  Bytes ack = Hex("02 05 00 01 00 02 00");         // largest 5, one extra range
  Bytes ack_ecn = Hex("03 05 00 00 00 01 02 03");  // with ECN counts
  // Padding, a PING and both ACK forms stand before the CRYPTO frame, so misjudging the length of
  // one of them by a byte would lose the hello.
  Bytes frames = Concat({Hex("01 00 00"), ack, ack_ecn, craft::CryptoFrame(0, hello_), Hex("01")});
  ExpectSniffed(SniffQuic(craft::Seal({.frames = frames})), Verdict::kFound, "quic.example.com");
}

TEST_F(SniffQuicSealed, RefusedContents) {
  Bytes two_byte_type = craft::CryptoFrame(0, hello_);
  // 0x40 in front turns the one-byte type 6 into the two-byte integer 4006, which has the same
  // value. QUIC wants frame types in their shortest form, so this is refused.
  two_byte_type.insert(two_byte_type.begin(), 0x40);
  // Both frames cover stream offsets 50 to 99 but with different bytes, so there is no single
  // hello to put together.
  Bytes conflicting = Concat({craft::CryptoFrame(0, Slice(0, 100)), craft::CryptoFrame(50, hello_)});
  conflicting[60] ^= 1;  // inside the first frame's data, overlapped by the second
  // The length is the largest QUIC integer, 2^62 - 1, and has to be measured against the bytes
  // left in the packet.
  Bytes huge_length = Hex("06 00 ffffffffffffffff");
  // The range count reads as the four-byte integer bfffffff, which is 2^30 - 1. The reader has to
  // stop when the bytes run out and not work through the count.
  Bytes huge_ranges = Hex("02 00 00 bfffffffffffffff 00");
  // Most rows start with or contain the real hello, so the verdict comes from the frame at fault.
  // The 64 KiB row ends at 65536 - 10 + 11 = 65537, one byte over.
  const std::pair<const char*, Bytes> cases[] = {
      {"STREAM frame", Concat({craft::CryptoFrame(0, hello_), Hex("08 00 01 61")})},
      {"CONNECTION_CLOSE", Concat({craft::CryptoFrame(0, hello_), Hex("1c 00 00 00")})},
      {"frame type in two bytes", two_byte_type},
      {"conflicting overlap", conflicting},
      {"CRYPTO past 64 KiB", craft::CryptoFrame(64 * 1024 - 10, Slice(0, 11))},
      {"CRYPTO length past the packet", huge_length},
      {"ACK with more ranges than bytes", huge_ranges},
      {"not a ClientHello", craft::CryptoFrame(0, Hex("02000001 00"))},
  };
  for (const auto& [name, frames] : cases) {
    SCOPED_TRACE(name);
    // The frames are sealed with valid keys, so decryption succeeds and the refusal must come from
    // reading the contents.
    ExpectSniffed(SniffQuic(craft::Seal({.frames = frames})), Verdict::kNotThis);
  }
}

TEST_F(SniffQuicSealed, RefusedPackets) {
  Bytes small = craft::Seal({.frames = craft::CryptoFrame(0, hello_), .min_size = 1199});
  // Makes sure that the size is just one byte below the minimum of 1200, so that size alone can
  // explain the refusal.
  ASSERT_EQ(small.size(), 1199u);
  ExpectSniffed(SniffQuic(small), Verdict::kNotThis);
  // Seven bytes, one fewer than the 8 that a client's first destination connection ID must have.
  Bytes short_dcid = craft::Seal({.dcid = Hex("01020304050607"), .frames = craft::CryptoFrame(0, hello_)});
  ExpectSniffed(SniffQuic(short_dcid), Verdict::kNotThis);
  Bytes other_version = craft::Seal({.frames = craft::CryptoFrame(0, hello_)});
  // Byte 4 is the low byte of the version field. The value becomes 2, which is neither version 1
  // nor 6b3343cf.
  other_version[4] = 2;
  ExpectSniffed(SniffQuic(other_version), Verdict::kNotThis);
  // A Length that runs past the datagram.
  Bytes cut = craft::Seal({.frames = craft::CryptoFrame(0, hello_), .min_size = 1300});
  cut.resize(1250);
  ExpectSniffed(SniffQuic(cut), Verdict::kNotThis);
}

// Two Initials in one datagram, the ClientHello's second half first.
TEST_F(SniffQuicSealed, CoalescedInitials) {
  const std::size_t half = hello_.size() / 2;
  // No padding here, because only the datagram as a whole has to reach 1200 bytes and the packet
  // after it sees to that. The hello's later half comes first, so it must be kept until the start
  // arrives.
  Bytes datagram = craft::Seal({.pn = 0, .frames = craft::CryptoFrame(half, Slice(half)), .min_size = 0});
  craft::Append(datagram, craft::Seal({.pn = 1, .frames = craft::CryptoFrame(0, Slice(0, half)), .min_size = 1200}));
  ExpectSniffed(SniffQuic(datagram), Verdict::kFound, "quic.example.com");
  // A packet with another connection ID is not coalesced with the first.
  Bytes stranger = craft::Seal({.pn = 0, .frames = craft::CryptoFrame(half, Slice(half)), .min_size = 0});
  // Passing over this packet leaves only the second half of the hello, so the verdict is
  // kNeedMore: the first packet was good and the rest may still come.
  craft::Append(stranger, craft::Seal({.dcid = Hex("1111111111111111"),
                                       .pn = 1,
                                       .frames = craft::CryptoFrame(0, Slice(0, half)),
                                       .min_size = 1200}));
  ExpectSniffed(SniffQuic(stranger), Verdict::kNeedMore);
}

TEST_F(SniffQuicSealed, HelloAcrossDatagrams) {
  // Divides the hello at offset 150, so neither datagram is enough alone.
  const std::size_t cut = 150;
  Bytes first = craft::Seal({.pn = 0, .frames = craft::CryptoFrame(0, Slice(0, cut))});
  Bytes second = craft::Seal({.pn = 1, .pn_size = 1, .frames = craft::CryptoFrame(cut, Slice(cut))});
  // SniffQuic keeps nothing between calls, so with one datagram it can only ask for more.
  ExpectSniffed(SniffQuic(first), Verdict::kNeedMore);

  QuicSniffer in_order;
  ExpectSniffed(in_order.Offer(first), Verdict::kNeedMore);
  ExpectSniffed(in_order.Offer(second), Verdict::kFound, "quic.example.com");
  // Final: what comes after is not looked at.
  ExpectSniffed(in_order.Offer(Text("junk")), Verdict::kFound, "quic.example.com");

  // The datagram with the end of the hello comes first. Its bytes are held at their offset, and
  // the name is read once the gap from 0 to 149 is filled.
  QuicSniffer reordered;
  ExpectSniffed(reordered.Offer(second), Verdict::kNeedMore);
  ExpectSniffed(reordered.Offer(first), Verdict::kFound, "quic.example.com");
}

// Once a flow has its keys, datagrams that are not its Initials are passed over.
TEST_F(SniffQuicSealed, SnifferPassesOverStrangers) {
  const std::size_t cut = 150;
  QuicSniffer sniffer;
  // Gives the flow its keys and the first 150 bytes of the hello, the state that the datagrams
  // below must leave as it is.
  ExpectSniffed(sniffer.Offer(craft::Seal({.frames = craft::CryptoFrame(0, Slice(0, cut))})), Verdict::kNeedMore);
  // This one and the damaged one carry a CRYPTO byte at offset 150, where the rest of the hello
  // belongs, so taking either in could spoil the name found at the end.
  Bytes stranger = craft::Seal({.dcid = Hex("1111111111111111"), .frames = craft::CryptoFrame(cut, Hex("00"))});
  Bytes damaged = craft::Seal({.pn = 1, .frames = craft::CryptoFrame(cut, Hex("00"))});
  // One flipped bit in the protected part is enough for authentication to fail.
  damaged[600] ^= 1;
  // The last two are 1300 bytes without the long-header bit and a text far too short for a packet.
  // Each would be kNotThis as a first datagram, but now leaves the verdict at kNeedMore.
  for (const Bytes& d : {stranger, damaged, Bytes(1300, 0x40), Text("short")}) {
    ExpectSniffed(sniffer.Offer(d), Verdict::kNeedMore);
  }
  // The flow still accepts its own next Initial, which shows that the four datagrams before it
  // changed nothing.
  ExpectSniffed(sniffer.Offer(craft::Seal({.pn = 2, .frames = craft::CryptoFrame(cut, Slice(cut))})), Verdict::kFound,
                "quic.example.com");
}

// A first datagram that is not a client Initial ends the flow's sniffing.
TEST(QuicSniffer, FirstDatagramDecides) {
  // 1300 bytes are enough for an Initial, so the zeros are refused for what they hold and not for
  // their size.
  QuicSniffer sniffer;
  ExpectSniffed(sniffer.Offer(Bytes(1300, 0)), Verdict::kNotThis);
  // This packet gives example.com to a new sniffer. Here the earlier kNotThis is final, so the
  // caller can stop offering datagrams after it.
  ExpectSniffed(sniffer.Offer(kRfcClientInitial), Verdict::kNotThis);
}

}  // namespace
}  // namespace orv::engine::sniff
