// The SDP text reader and writer, and the normalisation of connection lines.
//
// The reader is strict about the order of lines and lenient about attribute
// values: a line out of order rejects the text, an attribute value that does
// not fit is dropped alone and an unknown attribute is kept in `other`.
#include "kivo_sdp.h"
#include "kivo_sdp_lines.h"

namespace kivo::sdp {

namespace {

using lines::skip_space;
using lines::split_spaces;
using lines::split_spaces_into;

// Positions in the line order. Session rows first, then the rows of a media
// description.
enum row : int32_t {
  start = 0,
  r_version = 1,
  r_origin = 2,
  r_name = 3,
  r_info = 4,
  r_uri = 5,
  r_email = 6,
  r_phone = 7,
  r_connection = 8,
  r_bandwidth = 9,
  r_time = 10,  // t= and the r= lines after it
  r_zone = 11,
  r_key = 12,
  r_attribute = 13,
  m_line = 14,
  m_title = 15,
  m_connection = 16,
  m_bandwidth = 17,
  m_key = 18,
  m_attribute = 19,
};

bool split_exact(string_ref value, string_ref* fields, int32_t count) {
  int32_t n = 0, begin = 0;
  for (int32_t i = 0; i <= value.count(); ++i) {
    if (i < value.count() && value[i] != ' ') continue;
    if (n == count) return false;  // a space inside the last field
    fields[n++] = value.sub(begin, i - begin);
    begin = i + 1;
  }
  return n == count;
}

using lines::starts;

// Directions are 8 characters long, setup values 12 to 14: most attributes
// are told apart by their length alone.
bool direction_or_setup(string_ref t, direction& d, setup& s) noexcept {
  const int32_t n = t.count();
  if (n == 8) return parse_direction(d, t);
  return n >= 12 && n <= 14 && parse_setup(s, t);
}

void set_keyed(string_map& map, string_ref value) {
  const int32_t space = value.find(' ');
  if (space == npos) return;
  map.insert_or_assign(string(value.first(space)), string(value.skip(space + 1)));
}

void set_msid(string_map& map, string_ref value) {
  const int32_t space = value.find(' ');
  map.insert_or_assign(string(value.first(space)), space == npos ? string() : string(value.skip(space + 1)));
}

// group, ssrc-group and msid-semantic: "<semantics> <id> <id>...".
void read_grouping(group_list& groups, string_ref value, bool ids_optional) {
  const int32_t space = value.find(' ');
  if (space == npos) {
    if (ids_optional) find_or_add_group(groups, value).clear();
    return;
  }
  text_list& ids = find_or_add_group(groups, value.first(space));
  const string_ref rest = value.skip(space + 1);
  if (ids_optional && rest.empty())
    ids.clear();
  else
    split_spaces_into(ids, rest);
}

class reader {
 public:
  explicit reader(session_description& d) : d_(d) {}

  bool line(string_ref l) {
    const char letter = l[0];
    const bool media = pos_ >= m_line;
    bool skipped = false;
    int32_t next = 0;
    auto within = [&](int32_t lo, int32_t hi) { return pos_ >= lo && pos_ <= hi; };
    switch (letter) {
      case 'v': next = pos_ == start ? r_version : -1; break;
      case 'o': next = pos_ == r_version ? r_origin : -1; break;
      case 's': next = pos_ == r_origin ? r_name : -1; break;
      case 'i':
        if (media)
          next = pos_ == m_line ? m_title : -1;
        else
          next = pos_ == r_name ? r_info : -1, skipped = true;
        break;
      case 'u': next = !media && within(r_name, r_info) ? r_uri : -1, skipped = true; break;
      case 'e': next = !media && within(r_name, r_uri) ? r_email : -1, skipped = true; break;
      case 'p': next = !media && within(r_name, r_email) ? r_phone : -1, skipped = true; break;
      case 'c':
        if (media)
          next = within(m_line, m_connection) ? m_connection : -1;
        else
          next = within(r_name, r_phone) ? r_connection : -1;
        break;
      case 'b':
        skipped = true;
        if (media)
          next = within(m_line, m_bandwidth) ? m_bandwidth : -1;
        else
          next = within(r_name, r_bandwidth) ? r_bandwidth : -1;
        break;
      case 't': next = !media && within(r_name, r_time) ? r_time : -1; break;
      case 'r': next = pos_ == r_time ? r_time : -1, skipped = true; break;
      case 'z': next = pos_ == r_time ? r_zone : -1, skipped = true; break;
      case 'k':
        skipped = true;
        if (media)
          next = within(m_line, m_bandwidth) ? m_key : -1;
        else
          next = within(r_time, r_zone) ? r_key : -1;
        break;
      case 'a':
        if (media)
          next = within(m_line, m_attribute) ? m_attribute : -1;
        else
          next = within(r_time, r_attribute) ? r_attribute : -1;
        break;
      case 'm': next = media || within(r_time, r_attribute) ? m_line : -1; break;
      default: next = -1; break;
    }
    if (next < 0) return false;
    // The first line after the c= lines of a media description.
    if (media && (next > m_connection || letter == 'm') && !connection_checked_) {
      connection_checked_ = true;
      if (!connection_rule_holds()) return false;
    }
    pos_ = next;
    if (skipped) return true;
    if (l.count() < 2 || l[1] != '=') return false;
    const string_ref value = l.skip(2);
    switch (letter) {
      case 'v':
        if (value.find(' ') != npos) return false;
        d_.version = value;
        return true;
      case 'o': {
        string_ref f[6];
        if (!split_exact(value, f, 6)) return false;
        origin& o = d_.origin;
        o.user_name = f[0], o.session_id = f[1], o.session_version = f[2];
        o.network_type = f[3], o.address_type = f[4], o.address = f[5];
        return true;
      }
      case 's': d_.session_name = value; return true;
      case 'i': current().title = value; return true;
      case 'c': {
        string_ref f[3];
        if (!split_exact(value, f, 3)) return false;
        owned<connection> c(new connection{string(f[0]), string(f[1]), string(f[2])});
        if (media)
          current().connections.push_back(std::move(c));
        else
          d_.connection = std::move(c);
        return true;
      }
      case 't': {
        string_ref f[2];
        if (!split_exact(value, f, 2)) return false;
        d_.times.push_back(owned<timing>(new timing{string(f[0]), string(f[1])}));
        return true;
      }
      case 'm': return media_line_(value);
      case 'a':
        if (media)
          media_attribute(current(), value);
        else
          session_attribute(value);
        return true;
    }
    return false;
  }

  // The check of the last media description when the text ends.
  bool finish() {
    if (pos_ >= m_line && !connection_checked_) return connection_rule_holds();
    return true;
  }

 private:
  media_description& current() { return *d_.media.back(); }

  // A media description needs a connection of its own or the session's,
  // unless its port is "0".
  bool connection_rule_holds() {
    const media_description& m = current();
    return !m.connections.empty() || d_.connection || m.line.port == string_ref("0");
  }

  bool media_line_(string_ref value) {
    array<string_ref>& parts = parts_;
    parts.clear();
    int32_t begin = 0;
    for (int32_t i = 0; i <= value.count(); ++i) {
      if (i < value.count() && value[i] != ' ') continue;
      parts.push_back(value.sub(begin, i - begin));
      begin = i + 1;
    }
    if (parts.size() < 4) return false;
    owned<media_description> m(new media_description);
    media_line& line = m->line;
    line.media = parts[0];
    const int32_t slash = parts[1].find('/');
    if (slash == npos) {
      line.port = parts[1];
    } else {
      line.port = parts[1].first(slash);
      line.port_count = parts[1].skip(slash + 1);
    }
    line.protocol = parts[2];
    line.formats.reserve(parts.size() - 3);
    for (int32_t i = 3; i < parts.size(); ++i) line.formats.emplace_back(parts[i]);
    d_.media.push_back(std::move(m));
    connection_checked_ = false;
    return true;
  }

  void session_attribute(string_ref t) {
    session_attributes& a = d_.attributes;
    string_ref v;
    if (starts(t, "fingerprint:", v)) {
      a.fingerprint.parse(skip_space(v));
    } else if (starts(t, "group:", v)) {
      read_grouping(a.groups, skip_space(v), false);
    } else if (t == string_ref("ice-lite")) {
      a.ice.ice_lite = true;
    } else if (starts(t, "ice-options:", v)) {
      split_spaces_into(a.ice.ice_options, skip_space(v));
    } else if (starts(t, "ice-pwd:", v)) {
      a.ice.ice_pwd = v;
    } else if (starts(t, "ice-ufrag:", v)) {
      a.ice.ice_ufrag = v;
    } else if (starts(t, "msid-semantic:", v)) {
      read_grouping(a.msid_semantics, skip_space(v), true);
    } else if (!direction_or_setup(t, a.direction, a.setup)) {
      a.other.emplace_back(t);
    }
  }

  void media_attribute(media_description& m, string_ref t) {
    media_attributes& a = m.attributes;
    file_attributes& file = a.msrp.file;
    string_ref v;
    switch (t.empty() ? 0 : t[0]) {
      case 'c':
        if (starts(t, "candidate:", v)) {
          candidate& c = a.ice.candidates.emplace_back();
          if (!lines::parse_candidate(c, t, parts_)) a.ice.candidates.pop_back();
          return;
        }
        if (starts(t, "crypto:", v)) {
          owned<crypto> c(new crypto);
          if (lines::parse_fresh_crypto(*c, t, parts_)) a.cryptos.push_back(std::move(c));
          return;
        }
        break;
      case 'f':
        if (starts(t, "file-date:", v)) {
          file.date.parse(skip_space(v));
          return;
        }
        if (starts(t, "file-disposition:", v)) {
          file.disposition.value = skip_space(v);
          file.disposition.parameters.clear();
          return;
        }
        if (starts(t, "file-icon:", v)) {
          file.icon = skip_space(v);
          return;
        }
        if (starts(t, "file-range:", v)) {
          file.parse_range(skip_space(v));
          return;
        }
        if (starts(t, "file-selector:", v)) {
          file.selector.parse(skip_space(v));
          return;
        }
        if (starts(t, "file-transfer-id:", v)) {
          file.transfer_id = skip_space(v);
          return;
        }
        if (starts(t, "fingerprint:", v)) {
          a.fingerprint.parse(skip_space(v));
          return;
        }
        if (starts(t, "fmtp:", v)) {
          set_keyed(a.fmtp, skip_space(v));
          return;
        }
        break;
      case 'i':
        if (t == string_ref("ice-mismatch")) {
          a.ice.ice_mismatch = true;
          return;
        }
        if (starts(t, "ice-options:", v)) {
          split_spaces_into(a.ice.ice_options, skip_space(v));
          return;
        }
        if (starts(t, "ice-pwd:", v)) {
          a.ice.ice_pwd = v;
          return;
        }
        if (starts(t, "ice-ufrag:", v)) {
          a.ice.ice_ufrag = v;
          return;
        }
        break;
      case 'l':
        if (starts(t, "legacy-candidate:", v)) {
          array<string_ref>& parts = parts_;
          split_spaces(parts, skip_space(v));
          if (parts.size() == 10) {
            legacy_candidate& c = a.legacy_candidates.emplace_back();
            for (int32_t i = 0; i < 10; ++i) c.tokens[i] = parts[i];
          }
          return;
        }
        break;
      case 'p':
        if (starts(t, "ptime:", v)) {
          a.ptime = skip_space(v);
          return;
        }
        break;
      case 'm':
        if (starts(t, "maxptime:", v)) {
          a.maxptime = skip_space(v);
          return;
        }
        if (starts(t, "mid:", v)) {
          a.mid = skip_space(v);
          return;
        }
        if (starts(t, "msid:", v)) {
          set_msid(a.msids, skip_space(v));
          return;
        }
        break;
      case 'r':
        if (starts(t, "remote-candidates:", v)) {
          array<string_ref>& parts = parts_;
          split_spaces(parts, skip_space(v));
          if (parts.size() % 3 == 0)
            for (int32_t i = 0; i < parts.size(); i += 3)
              a.ice.remote_candidates.push_back(remote_candidate{string(parts[i]), string(parts[i + 1]), string(parts[i + 2])});
          return;
        }
        if (starts(t, "rtcp:", v)) {
          array<string_ref>& parts = parts_;
          split_spaces(parts, skip_space(v));
          if (parts.size() != 1 && parts.size() != 4) return;
          for (const string_ref& p : parts)
            if (p.empty()) return;
          a.rtcp.port = parts[0];
          if (parts.size() == 4) a.rtcp.address.reset(new connection{string(parts[1]), string(parts[2]), string(parts[3])});
          return;
        }
        if (t == string_ref("rtcp-mux")) {
          a.rtcp_mux = true;
          return;
        }
        if (starts(t, "rtpmap:", v)) {
          set_keyed(a.rtpmap, skip_space(v));
          return;
        }
        break;
      case 's':
        if (starts(t, "ssrc:", v)) {
          const string_ref value = skip_space(v);
          const int32_t space = value.find(' ');
          if (space == npos) return;
          ssrc_description& s = find_or_add_ssrc(a.ssrcs, value.first(space));
          const string_ref rest = value.skip(space + 1);
          string_ref r;
          if (starts(rest, "cname:", r))
            s.cname = skip_space(r);
          else if (starts(rest, "msid:", r))
            set_msid(s.msids, skip_space(r));
          else
            s.attributes.emplace_back(rest);
          return;
        }
        if (starts(t, "ssrc-group:", v)) {
          read_grouping(a.ssrc_groups, skip_space(v), false);
          return;
        }
        break;
    }
    if (direction_or_setup(t, a.direction, a.setup)) return;
    if (m.line.protocol.ends_with(string_ref("/MSRP"))) {
      if (starts(t, "accept-types:", v)) {
        split_spaces_into(a.msrp.accept_types, skip_space(v));
        return;
      }
      if (starts(t, "accept-wrapped-types:", v)) {
        split_spaces_into(a.msrp.accept_wrapped_types, skip_space(v));
        return;
      }
      if (starts(t, "path:", v)) {
        split_spaces_into(a.msrp.path, skip_space(v));
        return;
      }
    }
    a.other.emplace_back(t);
  }

  session_description& d_;
  array<string_ref> parts_;  // pieces of the line being read, reused
  int32_t pos_ = start;
  bool connection_checked_ = false;
};

// ---- writing ----

class writer {
 public:
  explicit writer(string& out) : out_(out) {}

  void begin() { start_ = out_.length(); }
  writer& put(string_ref t) {
    out_.append(t);
    return *this;
  }
  writer& put(char c) {
    out_.append(c);
    return *this;
  }
  void end() { lines::end_line(out_, start_); }

  // "<prefix><text>\r\n" when the text is not empty.
  void line_if(const char* prefix, const string& text) {
    if (text.empty()) return;
    begin();
    lines::append_pieces(out_, {prefix, text});
    end();
  }
  // "<prefix><first> <second> ...\r\n" when the list is not empty.
  void list_if(const char* prefix, const text_list& items) {
    if (items.empty()) return;
    begin();
    put(string_ref(prefix)).put(items[0].ref());
    for (int32_t i = 1; i < items.size(); ++i) put(' ').put(items[i].ref());
    end();
  }
  void connection_line(const connection& c) {
    begin();
    lines::append_pieces(out_, {"c=", c.network_type, " ", c.address_type, " ", c.address});
    end();
  }
  void direction_and_setup(direction d, setup s) {
    if (d != direction::none && !direction_text(d).empty()) {
      begin();
      put(string_ref("a=")).put(direction_text(d));
      end();
    }
    if (s != setup::none && !setup_text(s).empty()) {
      begin();
      put(string_ref("a=")).put(setup_text(s));
      end();
    }
  }
  void fingerprint_line(const fingerprint& f) {
    if (f.empty()) return;
    begin();
    put(string_ref("a=fingerprint:"));
    f.append_text(out_);
    end();
  }
  void ice_credentials(const string& ufrag, const string& pwd) {
    line_if("a=ice-ufrag:", ufrag);
    line_if("a=ice-pwd:", pwd);
  }
  void msid_lines(const char* prefix, string_ref id, const string_map& msids) {
    for (const auto& e : msids) {
      begin();
      put(string_ref(prefix));
      if (!id.empty()) put(id).put(string_ref(" msid:"));
      put(e.key.ref());
      if (!e.value.empty()) put(' ').put(e.value.ref());
      end();
    }
  }

  void session(const session_description& d) {
    begin();
    put(string_ref("v=")).put(d.version.ref());
    end();
    const origin& o = d.origin;
    begin();
    put(string_ref("o=")).put(o.user_name.ref()).put(' ').put(o.session_id.ref()).put(' ').put(o.session_version.ref());
    put(' ').put(o.network_type.ref()).put(' ').put(o.address_type.ref()).put(' ').put(o.address.ref());
    end();
    begin();
    put(string_ref("s=")).put(d.session_name.ref());
    end();
    if (d.connection) connection_line(*d.connection);
    for (const owned<timing>& t : d.times) {
      if (!t) continue;
      begin();
      put(string_ref("t=")).put(t->start.ref()).put(' ').put(t->stop.ref());
      end();
    }
    const session_attributes& a = d.attributes;
    write_groups(out_, "group", a.groups);
    write_groups(out_, "msid-semantic", a.msid_semantics);
    if (a.ice.ice_lite) {
      begin();
      put(string_ref("a=ice-lite"));
      end();
    }
    write_ice_options(out_, a.ice.ice_options.ref());
    ice_credentials(a.ice.ice_ufrag, a.ice.ice_pwd);
    for (const string& other : a.other) line_if("a=", other);
    direction_and_setup(a.direction, a.setup);
    fingerprint_line(a.fingerprint);
  }

  void media(const media_description& m) {
    const media_line& l = m.line;
    begin();
    put(string_ref("m=")).put(l.media.ref()).put(' ').put(l.port.ref());
    if (!l.port_count.empty()) put('/').put(l.port_count.ref());
    put(' ').put(l.protocol.ref());
    for (const string& f : l.formats) put(' ').put(f.ref());
    end();
    line_if("i=", m.title);
    for (const owned<connection>& c : m.connections)
      if (c) connection_line(*c);
    const media_attributes& a = m.attributes;
    if (!a.rtcp.port.empty()) {
      begin();
      put(string_ref("a=rtcp:")).put(a.rtcp.port.ref());
      if (const connection* c = a.rtcp.address.get())
        put(' ').put(c->network_type.ref()).put(' ').put(c->address_type.ref()).put(' ').put(c->address.ref());
      end();
    }
    if (a.rtcp_mux) {
      begin();
      put(string_ref("a=rtcp-mux"));
      end();
    }
    keyed_lines("a=rtpmap:", a.rtpmap);
    keyed_lines("a=fmtp:", a.fmtp);
    list_if("a=path:", a.msrp.path);
    list_if("a=accept-types:", a.msrp.accept_types);
    list_if("a=accept-wrapped-types:", a.msrp.accept_wrapped_types);
    file_lines(a.msrp.file);
    for (const owned<crypto>& c : a.cryptos)
      if (c) c->append_line(out_);
    if (a.ice.ice_mismatch) {
      begin();
      put(string_ref("a=ice-mismatch"));
      end();
    }
    write_ice_options(out_, a.ice.ice_options.ref());
    ice_credentials(a.ice.ice_ufrag, a.ice.ice_pwd);
    for (const candidate& c : a.ice.candidates) c.append_line(out_);
    if (!a.ice.remote_candidates.empty()) {
      begin();
      put(string_ref("a=remote-candidates:"));
      bool first = true;
      for (const remote_candidate& r : a.ice.remote_candidates) {
        if (!first) put(' ');
        first = false;
        put(r.component_id.ref()).put(' ').put(r.address.ref()).put(' ').put(r.port.ref());
      }
      end();
    }
    for (const legacy_candidate& c : a.legacy_candidates) {
      begin();
      put(string_ref("a=legacy-candidate:"));
      for (int32_t i = 0; i < 10; ++i) {
        if (i) put(' ');
        put(c.tokens[i].ref());
      }
      end();
    }
    line_if("a=ptime:", a.ptime);
    line_if("a=maxptime:", a.maxptime);
    line_if("a=mid:", a.mid);
    msid_lines("a=msid:", string_ref(), a.msids);
    for (const string& other : a.other) line_if("a=", other);
    direction_and_setup(a.direction, a.setup);
    fingerprint_line(a.fingerprint);
    write_groups(out_, "ssrc-group", a.ssrc_groups);
    ssrc_lines(a);
  }

 private:
  void keyed_lines(const char* prefix, const string_map& map) {
    for (const auto& e : map) {
      begin();
      lines::append_pieces(out_, {prefix, e.key, " ", e.value});
      end();
    }
  }

  void file_lines(const file_attributes& f) {
    if (f.selector.present()) {
      begin();
      put(string_ref("a=file-selector:"));
      f.selector.append_text(out_);
      end();
    }
    if (mime::is_token(f.disposition.value.ref())) {
      begin();
      put(string_ref("a=file-disposition:"));
      f.disposition.format(out_);
      end();
    }
    line_if("a=file-transfer-id:", f.transfer_id);
    if (f.date.present()) {
      begin();
      put(string_ref("a=file-date:"));
      f.date.append_text(out_);
      end();
    }
    line_if("a=file-icon:", f.icon);
    if (!f.range_start.empty() || !f.range_stop.empty()) {
      begin();
      put(string_ref("a=file-range:")).put(f.range_start.ref()).put('-').put(f.range_stop.ref());
      end();
    }
  }

  // Grouped sources first, in group order, then the others in id order;
  // each source once.
  void ssrc_lines(const media_attributes& a) {
    if (a.ssrcs.empty()) return;
    array<string_ref> order;
    auto add = [&order](string_ref id) {
      if (index_of(order.ref(), id) == order.size()) order.push_back(id);
    };
    for (const group& g : a.ssrc_groups)
      for (const string& id : g.ids) add(id.ref());
    for (const ssrc_description& s : a.ssrcs) add(s.id.ref());
    for (const string_ref& id : order) {
      const int32_t at = hidden::sorted_lower_bound<default_compare_functor>(
          a.ssrcs.ref(), id, [](const ssrc_description& s) { return s.id.ref(); });
      if (at == a.ssrcs.size() || !(a.ssrcs[at].id == id)) continue;
      const ssrc_description& s = a.ssrcs[at];
      if (!s.cname.empty()) {
        begin();
        put(string_ref("a=ssrc:")).put(id).put(string_ref(" cname:")).put(s.cname.ref());
        end();
      }
      msid_lines("a=ssrc:", id, s.msids);
      for (const string& attribute : s.attributes) {
        begin();
        put(string_ref("a=ssrc:")).put(id).put(' ').put(attribute.ref());
        end();
      }
    }
  }

  string& out_;
  int32_t start_ = 0;
};

bool single_connection(const media_description& m) { return m.connections.size() == 1 && m.connections[0]; }

}  // namespace

bool parse(session_description& out, string_ref text) {
  if (text.empty()) return false;
  session_description d;
  reader r(d);
  const char* p = text.data();
  const char* const end = p + text.count();
  while (p < end) {
    if (*p == '\r' || *p == '\n') {
      ++p;
      continue;
    }
    const char* e = lines::line_end(p, end);
    if (!r.line(string_ref(p, int32_t(e - p)))) return false;
    p = e;
  }
  if (!r.finish()) return false;
  out.swap(d);
  return true;
}

string to_text(const session_description& d) {
  string out;
  out.reserve(4096);
  writer w(out);
  w.session(d);
  for (const owned<media_description>& m : d.media)
    if (m) w.media(*m);
  return out;
}

void session_description::normalize_connections() {
  if (media.empty()) return;
  for (const owned<media_description>& m : media)
    if (!m || m->connections.empty()) return;
  if (media.size() == 1) {
    media_description& m = *media[0];
    if (!single_connection(m)) return;
    connection = std::move(m.connections[0]);
    m.connections.clear();
    return;
  }
  struct tally {
    const sdp::connection* c;
    int32_t count;
  };
  array<tally> collected;
  for (int32_t i = media.size() - 1; i >= 0; --i) {
    const media_description& m = *media[i];
    if (!single_connection(m)) continue;
    const sdp::connection& c = *m.connections[0];
    bool counted = false;
    for (tally& t : collected)
      if (*t.c == c) {
        ++t.count;
        counted = true;
        break;
      }
    if (!counted && !(m.line.port == string_ref("0")) && !(c.address == string_ref("0.0.0.0")))
      collected.push_back(tally{&c, 1});
  }
  if (!collected.empty()) {
    int32_t best = 0;
    for (int32_t i = 1; i < collected.size(); ++i)
      if (collected[i].count > collected[best].count) best = i;
    const sdp::connection winner = *collected[best].c;
    connection = nullptr;
    for (int32_t i = media.size() - 1; i >= 0; --i) {
      media_description& m = *media[i];
      if (!single_connection(m)) continue;
      if (*m.connections[0] == winner) {
        if (!connection) connection = std::move(m.connections[0]);
        m.connections.clear();
      } else if (m.line.port == string_ref("0")) {
        m.connections.clear();
      }
    }
    return;
  }
  for (int32_t i = media.size() - 1; i >= 0; --i) {
    media_description& m = *media[i];
    if (!single_connection(m)) continue;
    if (!connection) connection = std::move(m.connections[0]);
    m.connections.clear();
  }
  // With no media connection to move up and none at the session level there
  // is no session connection to set.
  if (connection) *connection = sdp::connection{string("IN"), string("IP4"), string("0.0.0.0")};
}

}  // namespace kivo::sdp
