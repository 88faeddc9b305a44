// The controller's database forms of the shared records: the table of each
// stored record (Table), the column forms of the value types (Value, Scan),
// and the certificate location details read from a binary composite column
// (Scan, DecodeComposite).
//
//   std::string_view t = ds::Table(group);   // "qcl_groups"
//   Error e = ds::Scan(headers, column);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "ds/accounts.h"
#include "ds/certificate.h"
#include "ds/configsets.h"
#include "ds/deploy.h"
#include "ds/groups.h"
#include "ds/nodes.h"
#include "ds/routing.h"
#include "ds/status.h"
#include "ds/values.h"

namespace quorel::ds {

// ---- database tables --------------------------------------------------------

struct Config;
struct Invalidation;
struct InvalidationError;

// The database table of each stored record.
std::string_view Table(const Account&);
std::string_view Table(const ACMEAccount&);
std::string_view Table(const Agent&);
std::string_view Table(const AgentInvalidation&);
std::string_view Table(const ASNRoute&);
std::string_view Table(const ASNTag&);
std::string_view Table(const CertificateTLS&);
std::string_view Table(const CIDRRoute&);
std::string_view Table(const CIDRTag&);
std::string_view Table(const Config&);
std::string_view Table(const ConfigSet&);
std::string_view Table(const ConfigValue&);
std::string_view Table(const DatabaseACMEDetails&);
std::string_view Table(const DatabaseDetails&);
std::string_view Table(const Deploy&);
std::string_view Table(const DeployLog&);
std::string_view Table(const DeployState&);
std::string_view Table(const DiskDetails&);
std::string_view Table(const Domain&);
std::string_view Table(const DomainMap&);
std::string_view Table(const ExternalRoute&);
std::string_view Table(const File&);
std::string_view Table(const FileVersion&);
std::string_view Table(const GeolocationRoute&);
std::string_view Table(const GeolocationTag&);
std::string_view Table(const GitConfig&);
std::string_view Table(const GitRepo&);
std::string_view Table(const IDP&);
std::string_view Table(const Invalidation&);
std::string_view Table(const InvalidationError&);
std::string_view Table(const LoadedQCL&);
std::string_view Table(const LogEntry&);
std::string_view Table(const Org&);
std::string_view Table(const Perm&);
std::string_view Table(const PluginGRPC&);
std::string_view Table(const PrivateToken&);
std::string_view Table(const QCLGroup&);
std::string_view Table(const QGState&);
std::string_view Table(const QuorelStatInternal&);
std::string_view Table(const RegExpRoute&);
std::string_view Table(const RegExpTag&);
std::string_view Table(const RejectRoute&);
std::string_view Table(const Role&);
std::string_view Table(const RollingUpgrade&);
std::string_view Table(const RollingUpgradeAgent&);
std::string_view Table(const Router&);
std::string_view Table(const RouterState&);
std::string_view Table(const RoutingPlugin&);
std::string_view Table(const RoutingRules&);
std::string_view Table(const Session&);
std::string_view Table(const SharedToken&);
std::string_view Table(const StatDescr&);
std::string_view Table(const Tag&);
std::string_view Table(const TagRoute&);
std::string_view TableName(const DomainMap&);  // same as Table

// ---- database column forms ----------------------------------------------------

// A column value as the database driver hands it over: NULL, a flag, an
// integer, a float, a text, a byte list or a time.
using ColumnValue = std::variant<std::monostate, bool, int64_t, double, std::string, std::vector<uint8_t>, Time>;

// The value to store in a JSON column: nothing (SQL NULL) for an absent
// value, else the text of its JSON form.
Result<std::optional<std::string>> Value(const MapStringString& v);
Result<std::optional<std::string>> Value(const MapIntString& v);
Result<std::optional<std::string>> Value(const DomainInvalidation& v);
Result<std::optional<std::string>> Value(const TagInvalidation& v);  // also TagSet

// Reads a JSON column: a byte list or a text is decoded as JSON into a fresh
// value; anything else fails with "Failed to unmarshal JSONB value:" and the
// value's text. NULL fails the same way, except that a MapStringString reads
// it as an empty map.
Error Scan(MapStringString& v, const ColumnValue& col);
Error Scan(MapIntString& v, const ColumnValue& col);
Error Scan(DomainInvalidation& v, const ColumnValue& col);
Error Scan(TagInvalidation& v, const ColumnValue& col);  // also TagSet
// A Duration column: an integer is nanoseconds, a float is cut to whole
// nanoseconds, a byte list or text is read in duration notation; anything
// else, NULL included, fails with "invalid duration %v".
Error Scan(Duration& v, const ColumnValue& col);

// The text of a column value as error messages show it ("<nil>" for NULL).
std::string ColumnText(const ColumnValue& col);

// ---- certificate location details from the database ---------------------------

// Reads a certificate's location details from a PostgreSQL composite value
// in binary form: its first field is the location type (1 DatabaseDetails,
// 2 DiskDetails, 3 DatabaseACMEDetails), the following fields are the detail
// record's fields in declaration order. NULL leaves the details unchanged.
// Errors: "cannot scan plain text query result, binary query result
// required" for a value that is not a byte list, "no certificate location
// type found" for type 0, "unknown certificate location type" past 3; a
// detail decoding error is returned after the details are stored.
Error Scan(CertificateLocationDetails& v, const ColumnValue& col);
// Decodes a binary composite into the record of codec target: skip leading
// fields named "Skip-0"..., then one per JSON field of the record named by
// its key; fields beyond that are ignored; the named values are read into
// the record as a JSON object would be. A target that is a reference fails
// with "target should not be a pointer", one that is no record with "target
// has to be a struct".
Error DecodeComposite(std::string_view data, int skip, const TypeCodec& target, void* out);

}  // namespace quorel::ds
