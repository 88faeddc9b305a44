// Certificate entries, their hash ids and the PEM files.
#include "agent/certs/entries.h"

#include <sys/stat.h>

#include "agent/naming.h"
#include "agent/qadm/tls.h"
#include "args/accessors.h"
#include "core/path.h"
#include "ds/cert.h"
#include "file/file.h"
#include "helpers/validate.h"
#include "log/log.h"

namespace quorel::agent::certs {

// The input of a hash id, in this field order.
struct certHashInput {
  std::string Sni;
  std::string CertObj;
  std::string Cert;
  std::string Key;
};

}  // namespace quorel::agent::certs

namespace quorel::ds {

QUOREL_DS_RECORD(agent::certs::certHashInput);

QUOREL_DS_TABLE(agent::certs::certHashInput) {
  using agent::certs::certHashInput;
  static const RecordDesc d("certHashInput", {
                                                 Field<&certHashInput::Sni>("Sni", "sni"),
                                                 Field<&certHashInput::CertObj>("CertObj", "certhash"),
                                                 Field<&certHashInput::Cert>("Cert", "cpath"),
                                                 Field<&certHashInput::Key>("Key", "pkpath"),
                                             });
  return d;
}

}  // namespace quorel::ds

namespace quorel::agent::certs {

const Error errIncompleteCertificate = Error::New("incomplete certificate");

namespace {

// What a record's location gives: the expiry (none: not set), the names
// the certificate is for and the three texts its hash covers.
struct Located {
  std::optional<ds::Time> expiry;
  std::vector<std::string> san;
  std::string certHash, cpath, pkpath;
};

Result<std::string> ReadDiskFile(std::string_view path) { return ds::ReadCertificateFile(path); }

}  // namespace

std::string CertHashID(std::string_view prefix, std::string_view sni, std::string_view certHash,
                       std::string_view cpath, std::string_view pkpath) {
  certHashInput in{std::string(sni), std::string(certHash), std::string(cpath), std::string(pkpath)};
  // Four texts always encode.
  return std::string(prefix) + file::SHABuf(ds::ToJSON(in).value_or(std::string()));
}

namespace {

// Where a record's PEM files are, and for material kept in the record, what
// goes into them. A record name that would not make a file name directly
// inside dir is refused here, before anything is written.
struct KeyPairPlan {
  KeyPairPaths paths;
  bool write = false;  // Database and ACME-DB: the files are written from the record
  std::string certificate, privateKey;
  bool separate = false;
};

Result<KeyPairPlan> planKeyPair(std::string_view dir, const ds::CertificateTLS& c) {
  KeyPairPlan plan;
  switch (c.LocationType) {
    case ds::CertificateLocation::Database: {
      auto d = ds::GetDatabaseDetails(c);
      if (!d) return Fail(d.error());
      plan.certificate = std::move(d->Certificate);
      plan.privateKey = std::move(d->PrivateKey);
      plan.separate = d->SeparatePrivateKey;
      break;
    }
    case ds::CertificateLocation::AcmeDB: {
      auto d = ds::GetDatabaseACMEDetails(c);
      if (!d) return Fail(d.error());
      plan.certificate = d->Certificate;
      plan.privateKey = d->PrivateKey;
      plan.separate = d->SeparatePrivateKey;
      break;
    }
    case ds::CertificateLocation::Disk: {
      auto d = ds::GetDiskDetails(c);
      if (!d) return Fail(d.error());
      plan.paths.certPath = d->CertificatePath;
      if (d->SeparatePrivateKey) plan.paths.keyPath = d->PrivateKeyPath;
      return plan;
    }
    default:
      return Fail(Errorf("Could not resolve locationType for certificate: %s(%d)", c.Name, c.ID));
  }

  auto fileIn = [&](std::string_view prefix) -> Result<std::string> {
    auto name = CreateTLSFilename(prefix, c.ID, c.Name);
    if (!name) return Fail(name.error());
    std::string p = path::Join(dir, *name);
    if (path::Dir(p) != path::Clean(dir) || path::Base(p) != *name) {
      return Fail(Errorf("certificate %s(%d): its name does not make a file name inside %s", c.Name, c.ID, dir));
    }
    return p;
  };
  plan.write = true;
  auto certPath = fileIn(kCertificateFilePrefix);
  if (!certPath) return Fail(certPath.error());
  plan.paths.certPath = std::move(*certPath);
  if (plan.separate) {
    auto keyPath = fileIn(kKeyFilePrefix);
    if (!keyPath) return Fail(keyPath.error());
    plan.paths.keyPath = std::move(*keyPath);
  }
  return plan;
}

// Writes the files of a plan. The certificate file holds the private key
// too unless the key has a file of its own.
Error writeKeyPair(std::string_view dir, const ds::CertificateTLS& c, const KeyPairPlan& plan) {
  if (!plan.write) return {};
  if (Error e = file::CreateDir(dir)) {
    return Errorf("failed to create dir for %s for certificate %s, %w", dir, c.Name, e);
  }
  if (Error e = createCertOnDisk(plan.paths.certPath, plan.certificate, !plan.separate)) return e;
  if (!plan.paths.keyPath.empty())
    if (Error e = createCertOnDisk(plan.paths.keyPath, plan.privateKey, true)) return e;
  return {};
}

// The entries of one record for one SNI; with write off no file is written
// (and none is looked at but the disk certificate's own).
Result<std::vector<certificateEntry>> certEntries(std::string_view sni, std::string_view prefix, std::string_view dir,
                                                  int64_t groupID, const ds::CertificateTLS& c, bool write) {
  Located loc;
  const bool inRecord =
      c.LocationType == ds::CertificateLocation::Database || c.LocationType == ds::CertificateLocation::AcmeDB;
  switch (c.LocationType) {
    case ds::CertificateLocation::AcmeDB: {
      auto acme = ds::GetDatabaseACMEDetails(c);
      if (!acme) return Fail(acme.error());
      if (!acme->Valid) {
        if (write) {
          log::Debug("Certificate %s(%d) not valid, skipping loading into Quorel TLS certificates", c.Name, c.ID);
        }
        return std::vector<certificateEntry>{};
      }
      [[fallthrough]];
    }
    case ds::CertificateLocation::Database:
      if (!c.NotAfter) return Fail(Errorf("%w: %s(%d) has no expiry", errIncompleteCertificate, c.Name, c.ID));
      loc.expiry = *c.NotAfter;
      loc.san = c.SAN.value_or(std::vector<std::string>{});
      loc.certHash = c.SHA;
      loc.cpath = c.SHA;
      break;
    case ds::CertificateLocation::Disk: {
      auto disk = ds::GetDiskDetails(c);
      if (!disk) return Fail(disk.error());
      auto certText = ReadDiskFile(disk->CertificatePath);
      if (!certText) return Fail(certText.error());
      std::string keyText;
      if (disk->SeparatePrivateKey) {
        auto k = ReadDiskFile(disk->PrivateKeyPath);
        if (!k) return Fail(k.error());
        keyText = std::move(*k);
      }
      auto leaf = ds::GetX509(*certText);
      if (!leaf) return Fail(leaf.error());
      loc.expiry = leaf->NotAfter;
      loc.san = leaf->DNSNames;
      loc.certHash = c.SHA;
      loc.cpath = std::move(*certText);
      loc.pkpath = std::move(keyText);
      break;
    }
    default:
      loc.certHash = c.SHA;
      break;
  }

  if (inRecord) {
    if (c.SHA.empty()) return Fail(Errorf("%w: %s(%d) has no SHA", errIncompleteCertificate, c.Name, c.ID));
    auto material = ds::pemMaterial(c);
    if (!material) {
      return Fail(Errorf("%w: %s(%d): %v", errIncompleteCertificate, c.Name, c.ID, material.error()));
    }
  }

  std::vector<std::string> snis;
  if (c.LoadAllSANs) {
    snis = loc.san;
  } else {
    bool found = false;
    for (const std::string& san : loc.san) {
      if (helpers::ValidFQDNMatch(san, sni)) {
        found = true;
        break;
      }
    }
    if (!found) {
      if (write) log::Warning("certificate: %s(%d), does not contain SNI: %s", c.Name, c.ID, sni);
      return std::vector<certificateEntry>{};
    }
    snis.emplace_back(sni);
  }

  auto files = planKeyPair(dir, c);
  if (!files) return Fail(files.error());
  if (write)
    if (Error e = writeKeyPair(dir, c, *files)) return Fail(e);

  std::vector<certificateEntry> out;
  out.reserve(snis.size());
  for (const std::string& name : snis) {
    certificateEntry e;
    e.sni = name;
    e.hashID = CertHashID(prefix, name, loc.certHash, loc.cpath, loc.pkpath);
    e.expiry = loc.expiry.value_or(ds::Time());
    e.certPath = files->paths.certPath;
    e.keyPath = files->paths.keyPath;
    auto cmd = qadm::generateCertLoadCmd(name, e.hashID, e.certPath, e.keyPath, c);
    if (!cmd) return Fail(cmd.error());
    e.loadCommand = {groupID, e.hashID, std::move(*cmd)};
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

Result<std::vector<certificateEntry>> generateCertEntries(std::string_view sni, std::string_view prefix,
                                                          std::string_view dir, int64_t groupID,
                                                          const ds::CertificateTLS& c) {
  return certEntries(sni, prefix, dir, groupID, c, true);
}

Error checkCertEntries(std::string_view sni, std::string_view prefix, std::string_view dir, int64_t groupID,
                       const ds::CertificateTLS& c) {
  for (const std::string* v : {&c.MinVersion, &c.MaxVersion}) {
    if (!qadm::KnownTLSVersion(*v)) {
      return Errorf("certificate %s(%d): unknown TLS version %q (known: TLSv1.1, TLSv1.2, TLSv1.3)", c.Name, c.ID,
                    *v);
    }
  }
  if (sni.empty()) return {};
  auto entries = certEntries(sni, prefix, dir, groupID, c, false);
  if (!entries && !entries.error().Is(errIncompleteCertificate)) return entries.error();
  return {};
}

Result<KeyPairPaths> createKeyPair(std::string_view dir, const ds::CertificateTLS& c) {
  auto plan = planKeyPair(dir, c);
  if (!plan) return Fail(plan.error());
  if (Error e = writeKeyPair(dir, c, *plan)) return Fail(e);
  return plan->paths;
}

namespace {

// A key file that users who should not read a key may read: others in
// secure mode (where the group is the cache server's), the group and others
// without it.
// Certificate files sit in directories that the secure group may write: an
// existing one is read for the comparison only when it is a regular file,
// without waiting on a FIFO, and up to a bound that any certificate chain
// and key fit in many times over. A longer file is not looked at: the
// warning names it, and the new content replaces it.
constexpr file::ReadOptions kExistingCertRead{.RegularOnly = true, .NonBlock = true, .MaxSize = size_t{16} << 20};

bool keyModeWrong(std::string_view path) {
  struct stat st;
  if (::stat(std::string(path).c_str(), &st) != 0) return false;
  return (st.st_mode & (file::IsSecureCreatePerms() ? 0007 : 0077)) != 0;
}

}  // namespace

Error createCertOnDisk(std::string_view path, std::string_view text, bool holdsKey) {
  if (ds::PemBlocks(text).empty() && file::Exists(path)) {
    auto old = file::ReadFile(path, kExistingCertRead);
    if (!old) {
      log::Warning("could not read existing cert file %s to check it before overwrite: %v", path, old.error());
    } else if (!ds::PemBlocks(*old).empty()) {
      log::Warning("keeping valid PEM file %s: refusing to overwrite it with non-PEM content", path);
      return {};
    }
  }
  return doCreateOnDisk(path, text, holdsKey);
}

Error doCreateOnDisk(std::string_view path, std::string_view text, bool holdsKey) {
  if (file::Exists(path)) {
    auto sum = file::SHAFile(path);
    if (!sum) return sum.error();
    // A key written before keys were kept from other users is written once
    // more to get the mode of a key.
    if (*sum == file::SHABuf(text) && !(holdsKey && keyModeWrong(path))) return {};
  }
  const file::CreateOptions opts{.PrivateKey = holdsKey};
  if (Error e = file::Create(path, text, opts)) return Errorf("failed to create file: %s, err %v", path, e);
  log::Debug("created file: %s", path);
  return {};
}

}  // namespace quorel::agent::certs
