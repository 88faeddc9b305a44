// Certificate entries, their hash ids and the PEM files.
#include "agent/certs/entries.h"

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

Result<std::vector<certificateEntry>> generateCertEntries(std::string_view sni, std::string_view prefix,
                                                          std::string_view dir, int64_t groupID,
                                                          const ds::CertificateTLS& c) {
  Located loc;
  const bool inRecord =
      c.LocationType == ds::CertificateLocation::Database || c.LocationType == ds::CertificateLocation::AcmeDB;
  switch (c.LocationType) {
    case ds::CertificateLocation::AcmeDB: {
      auto acme = ds::GetDatabaseACMEDetails(c);
      if (!acme) return Fail(acme.error());
      if (!acme->Valid) {
        log::Debug("Certificate %s(%d) not valid, skipping loading into Quorel TLS certificates", c.Name, c.ID);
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
      log::Warning("certificate: %s(%d), does not contain SNI: %s", c.Name, c.ID, sni);
      return std::vector<certificateEntry>{};
    }
    snis.emplace_back(sni);
  }

  auto files = createKeyPair(dir, c);
  if (!files) return Fail(files.error());

  std::vector<certificateEntry> out;
  out.reserve(snis.size());
  for (const std::string& name : snis) {
    certificateEntry e;
    e.sni = name;
    e.hashID = CertHashID(prefix, name, loc.certHash, loc.cpath, loc.pkpath);
    e.expiry = loc.expiry.value_or(ds::Time());
    e.certPath = files->certPath;
    e.keyPath = files->keyPath;
    auto cmd = qadm::generateCertLoadCmd(name, e.hashID, e.certPath, e.keyPath, c);
    if (!cmd) return Fail(cmd.error());
    e.loadCommand = {groupID, e.hashID, std::move(*cmd)};
    out.push_back(std::move(e));
  }
  return out;
}

Result<KeyPairPaths> createKeyPair(std::string_view dir, const ds::CertificateTLS& c) {
  ds::DatabaseDetails material;
  switch (c.LocationType) {
    case ds::CertificateLocation::Database: {
      auto d = ds::GetDatabaseDetails(c);
      if (!d) return Fail(d.error());
      material = std::move(*d);
      break;
    }
    case ds::CertificateLocation::AcmeDB: {
      auto d = ds::GetDatabaseACMEDetails(c);
      if (!d) return Fail(d.error());
      material.Certificate = d->Certificate;
      material.PrivateKey = d->PrivateKey;
      material.SeparatePrivateKey = d->SeparatePrivateKey;
      break;
    }
    case ds::CertificateLocation::Disk: {
      auto d = ds::GetDiskDetails(c);
      if (!d) return Fail(d.error());
      KeyPairPaths p;
      p.certPath = d->CertificatePath;
      if (d->SeparatePrivateKey) p.keyPath = d->PrivateKeyPath;
      return p;
    }
    default:
      return Fail(Errorf("Could not resolve locationType for certificate: %s(%d)", c.Name, c.ID));
  }

  // The file names are made from the record's id and name; one that would
  // not lie directly in dir is refused before anything is written.
  auto fileIn = [&](std::string_view prefix) -> Result<std::string> {
    auto name = CreateTLSFilename(prefix, c.ID, c.Name);
    if (!name) return Fail(name.error());
    std::string p = path::Join(dir, *name);
    if (path::Dir(p) != path::Clean(dir) || path::Base(p) != *name) {
      return Fail(Errorf("certificate %s(%d): its name does not make a file name inside %s", c.Name, c.ID, dir));
    }
    return p;
  };
  KeyPairPaths p;
  auto certPath = fileIn(kCertificateFilePrefix);
  if (!certPath) return Fail(certPath.error());
  p.certPath = std::move(*certPath);
  if (material.SeparatePrivateKey) {
    auto keyPath = fileIn(kKeyFilePrefix);
    if (!keyPath) return Fail(keyPath.error());
    p.keyPath = std::move(*keyPath);
  }

  if (Error e = file::CreateDir(dir)) {
    return Fail(Errorf("failed to create dir for %s for certificate %s, %w", dir, c.Name, e));
  }
  if (Error e = createCertOnDisk(p.certPath, material.Certificate)) return Fail(e);
  if (!p.keyPath.empty())
    if (Error e = createCertOnDisk(p.keyPath, material.PrivateKey)) return Fail(e);
  return p;
}

Error createCertOnDisk(std::string_view path, std::string_view text) {
  if (ds::PemBlocks(text).empty() && file::Exists(path)) {
    auto old = file::ReadFile(path);
    if (!old) {
      log::Warning("could not read existing cert file %s to check it before overwrite: %v", path, old.error());
    } else if (!ds::PemBlocks(*old).empty()) {
      log::Warning("keeping valid PEM file %s: refusing to overwrite it with non-PEM content", path);
      return {};
    }
  }
  return doCreateOnDisk(path, text);
}

Error doCreateOnDisk(std::string_view path, std::string_view text) {
  if (file::Exists(path)) {
    auto sum = file::SHAFile(path);
    if (!sum) return sum.error();
    if (*sum == file::SHABuf(text)) return {};
  }
  if (Error e = file::Create(path, text)) return Errorf("failed to create file: %s, err %v", path, e);
  log::Debug("created file: %s", path);
  return {};
}

}  // namespace quorel::agent::certs
