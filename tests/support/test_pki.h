// Certificates made at test time with the openssl command: a CA (as a file,
// and in a directory under its hashed name), a server certificate it signed
// for localhost and 127.0.0.1, and a certificate from the same CA for another
// host name only.
#pragma once

#include <cstdlib>
#include <string>

#include "test_support.h"

namespace dorvane::testing {

class TestPki {
 public:
  TestPki() {
    const std::string d = dir_.path().string();
    const std::string script =
        "set -e; cd " + d +
        "; openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=dorvane-test-ca"
        " 2>/dev/null"
        "; for name in good:DNS:localhost,IP:127.0.0.1 other:DNS:elsewhere.test; do"
        "   n=${name%%:*}; san=${name#*:};"
        "   openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj /CN=$n 2>/dev/null;"
        "   printf 'subjectAltName=%s\\n' $san > $n.ext;"
        "   openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $n.pem -days 1"
        "     -extfile $n.ext 2>/dev/null;"
        " done"
        "; mkdir ca-dir; cp ca.pem ca-dir/$(openssl x509 -hash -noout -in ca.pem).0";
    ok_ = std::system(("bash -c " + shell_quote(script)).c_str()) == 0;
  }
  bool ok() const { return ok_; }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  TempDir dir_;
  bool ok_ = false;
};

}  // namespace dorvane::testing
