// Redaction: a log full of every private kind keeps none of them, the same
// value always gets the same placeholder, and the rest stays readable.
#include "app/report/redact.h"

#include <gtest/gtest.h>

using orv::app::PublicIp;
using orv::app::Redactor;

namespace {

const char* const kPrivate[] = {
    "203.0.114.7",                              // a public IPv4 address
    "2606:4700:4700::1111",                     // a public IPv6 address
    "2606:4700:4700:0:0:0:0:1112",              // written out in full
    "::ffff:8.8.4.4",                           // a mapped public one
    "node7.vendor-nodes.net",                   // a node's name (known)
    "f47ac10b-58cc-4372-a567-0e02b2c3d479",     // a UUID
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJl",  // a JWT
    "Zk3mQ9vLr2XbT8wYpN4sHd6uJc1aEo7iKg5",     // a long random token
    "s3cr3t-Pa55",                              // a password by its key
    "alice.wang@example.cn",                    // an e-mail address
    "u_8f3k2m",                                 // a user id by its key
    "dev-77aa",                                 // a device id by its key
    "0x52908400098527886E0F7030069857D2E4169EE7",  // an EVM payment address
    "TLsV52sRDL79HXGGm9yzwKibb6BeruhUzy",       // a TRON payment address
    "/home/zhangwei",                            // the home folder
    "zhangwei",                                  // the login name
    "/home/lisi",                                // another user's folder
    "C:\\Users\\lisi",
};

const std::string kLog =
    "2026/12/18 10:00:01 连接 203.0.114.7:443 失败；重试 203.0.114.7\n"
    "2026/12/18 10:00:02 dns 2606:4700:4700::1111 and [2606:4700:4700:0:0:0:0:1112]:53, mapped ::ffff:8.8.4.4\n"
    "2026/12/18 10:00:03 节点 node7.vendor-nodes.net 握手超时 (vless id f47ac10b-58cc-4372-a567-0e02b2c3d479)\n"
    "2026/12/18 10:00:04 Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJl\n"
    "2026/12/18 10:00:05 sub link https://sub.example/s/Zk3mQ9vLr2XbT8wYpN4sHd6uJc1aEo7iKg5 password=s3cr3t-Pa55\n"
    "2026/12/18 10:00:06 邮箱 alice.wang@example.cn 已绑定 {\"userId\":\"u_8f3k2m\",\"deviceId\":\"dev-77aa\"}\n"
    "2026/12/18 10:00:07 付款地址 0x52908400098527886E0F7030069857D2E4169EE7 或 TLsV52sRDL79HXGGm9yzwKibb6BeruhUzy\n"
    "2026/12/18 10:00:08 数据目录 /home/zhangwei/.config/Orvanta，用户 zhangwei；另见 /home/lisi/x 与 C:\\Users\\lisi\\AppData\n"
    "2026/12/18 10:00:09 网卡 Orvanta 172.19.0.1/30 fdfe:dcba:9876::1/126 fe80::1 via 192.168.1.1, 10.0.0.2, "
    "127.0.0.1, 192.0.2.10, 2001:db8::5, version 0.1.4, 0.0.0.0/0 ::/0 orv::engine::Dial abc:def:1234\n"
    "2026/12/18 10:00:10 again 203.0.114.7 and ALICE.WANG@example.cn\n";

Redactor withKnown() {
  Redactor r;
  r.Known("node", "node7.vendor-nodes.net");
  r.Home("/home/zhangwei/");
  r.UserName("zhangwei");
  return r;
}

TEST(Redact, NoPrivateValueSurvives) {
  Redactor r = withKnown();
  std::string out = r.Apply(kLog);
  for (const char* value : kPrivate) EXPECT_EQ(out.find(value), std::string::npos) << value << "\n" << out;
  for (const char* value : {"4700", "8.8.4.4", "vendor-nodes", "alice", "Pa55", "8f3k2m", "77aa", "2E4169", "zhangwei",
                            "lisi"}) {
    EXPECT_EQ(out.find(value), std::string::npos) << value << "\n" << out;
  }
}

TEST(Redact, StaysReadable) {
  Redactor r = withKnown();
  std::string out = r.Apply(kLog);
  // What identifies nobody stays: times, words, private, local and
  // documentation addresses, versions, the adapter's prefixes.
  for (const char* kept : {"2026/12/18 10:00:09 网卡 Orvanta 172.19.0.1/30 fdfe:dcba:9876::1/126 fe80::1 via 192.168.1.1, "
                           "10.0.0.2, 127.0.0.1, 192.0.2.10, 2001:db8::5, version 0.1.4, 0.0.0.0/0 ::/0 orv::engine::Dial abc:def:1234\n",
                           "握手超时", "Authorization: Bearer <token-", "password=<secret-", "\"userId\":\"<user-id-",
                           "\"deviceId\":\"<device-id-", "<home>/.config/Orvanta，用户 <user>；另见 /home/<user>/x",
                           "C:\\Users\\<user>\\AppData", "付款地址 <wallet-1> 或 <wallet-2>"}) {
    EXPECT_NE(out.find(kept), std::string::npos) << kept << "\n" << out;
  }
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), std::count(kLog.begin(), kLog.end(), '\n'));
}

TEST(Redact, SameValueSamePlaceholder) {
  Redactor r = withKnown();
  std::string out = r.Apply(kLog);
  EXPECT_NE(out.find("连接 <ip-1>:443 失败；重试 <ip-1>\n"), std::string::npos) << out;
  EXPECT_NE(out.find("again <ip-1> and <email-1>"), std::string::npos) << "case does not make another address";
  EXPECT_NE(out.find("节点 <node-1> 握手超时 (vless id <uuid-1>)"), std::string::npos) << out;
  // Within one redactor the numbering carries across texts: the service's part
  // and the app's part of a report name a node alike.
  EXPECT_EQ(r.Apply("203.0.114.7 node7.vendor-nodes.net 198.18.0.9 203.0.114.7"), "<ip-1> <node-1> <ip-5> <ip-1>");
}

TEST(Redact, PublicIpTable) {
  struct Case { const char* text; bool is_public; } cases[] = {
      {"8.8.8.8", true},       {"100.63.255.255", true}, {"172.32.0.1", true},   {"2606:4700::1", true},
      {"::ffff:1.1.1.1", true}, {"10.1.2.3", false},     {"100.64.0.1", false},  {"172.31.255.255", false},
      {"192.168.0.1", false},  {"169.254.1.1", false},   {"127.0.0.53", false},  {"0.0.0.0", false},
      {"224.0.0.251", false},  {"198.51.100.1", false},  {"203.0.113.9", false}, {"::1", false},
      {"::", false},           {"fe80::1", false},       {"fd00::2", false},     {"2001:db8:1::1", false},
      {"ff02::1", false},      {"::ffff:10.0.0.1", false}, {"1.2.3", false},     {"256.1.1.1", false},
      {"14:08:40", false},     {"1:2:3:4:5:6:7:8:9", false}, {"1::2::3", false}, {"::e", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PublicIp(c.text), c.is_public) << c.text;
}

}  // namespace
