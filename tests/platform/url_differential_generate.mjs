// Regenerates url_differential_table.json: the href that Node's WHATWG URL parser
// gives for each input (null when it refuses the input). Run with Node 20:
//   node tests/platform/url_differential_generate.mjs > tests/platform/url_differential_table.json
const inputs = [
  // plain forms
  "https://example.com", "https://example.com/", "HTTPS://EXAMPLE.COM/A/b", "https://Example.Com:443/",
  "https://example.com:8443/", "https://example.com:0443", "https://example.com:", "http://example.com:80/x",
  "ws://example.com:80/", "wss://example.com:443/chat", "https://example.com:65535", "https://example.com:65536",
  "https://example.com:12a", "https://example.com:-1",
  // trimming, tabs and newlines
  "  https://example.com/  ", "\u0000\u001fhttps://example.com/\u0001", "ht\ttps://exa\nmple.com/p\ra/th",
  "https://example.com/a b", "https://example.com/?a b", "https://example.com/#a b",
  // slashes and backslashes
  "https:example.com", "https:/example.com", "https:///example.com", "https:\\\\example.com\\a\\b",
  "https://example.com\\x?y\\z", "http:\\/\\/example.com",
  // credentials
  "https://user@example.com/", "https://user:pass@example.com/", "https://:pass@example.com/",
  "https://user:@example.com/", "https://@example.com/", "https://a@b@example.com/", "https://us er:p:w@example.com/",
  "https://@/", "https://user@/",
  // paths and dot segments
  "https://example.com/a/./b/../c", "https://example.com/a/%2e/b/%2E%2e/c", "https://example.com/..",
  "https://example.com/a/..", "https://example.com/a/.", "https://example.com/a/b/", "https://example.com//a//b",
  "https://example.com/a%2fb", "https://example.com/ä/€", "https://example.com/{x}|^`\"<>",
  "https://example.com/%zz", "https://example.com/.%2E/x", "https://example.com/a/..%2f",
  // query and fragment
  "https://example.com?", "https://example.com/#", "https://example.com/?#", "https://example.com/?a=1&b='2'",
  "https://example.com/?q=ä\"<>`{}", "https://example.com/#frag'`<>{}", "https://example.com/?a#b#c",
  "https://example.com/?a?b", "https://example.com/#ä",
  // hosts
  "https://EXAMPLE.com", "https://ex%41mple.com", "https://ex%2Fample.com", "https://exa mple.com",
  "https://exam_ple.com", "https://example.com.", "https://a..b", "https://-example-.com", "https://ex--ample.com",
  "https://bücher.de/", "https://BÜCHER.de", "https://xn--bcher-kva.de", "https://xn--zz.com", "https://ＥＸＡＭＰＬＥ.com",
  "https://faß.de", "https://ex%C3%A4mple.com", "https://%ff.com", "https://a<b.com", "https://a^b.com",
  "https://a|b.com", "https://a%b.com", "https://localhost", "https://sub.example.co.uk:443/path?x#y",
  // IPv4
  "https://127.0.0.1/", "https://0x7f.1/", "https://0177.0.0.1", "https://2130706433", "https://127.1",
  "https://1.2.3.4.", "https://1.2.3.4.5", "https://256.0.0.1", "https://1.2.3.256", "https://1.2.65536",
  "https://0x", "https://1.0x", "https://09.1.1.1", "https://4294967295", "https://4294967296",
  "https://example.1", "https://1.example", "https://0xg.com",
  // IPv6
  "https://[::1]/", "https://[::]/", "https://[1:0:0:2:0:0:0:3]", "https://[1:0:0:0:2:0:0:3]", "https://[0:0:1::]",
  "https://[::ffff:1.2.3.4]", "https://[::ffff:1.2.3]", "https://[1:2:3:4:5:6:7:8]", "https://[1:2:3:4:5:6:7:8:9]",
  "https://[::1]:443", "https://[::1]:8443", "https://[::1", "https://[g::1]", "https://[ABCD::EF]",
  "https://[1::2::3]", "https://[:1]",
  // not URLs, or other schemes
  "", "example.com", "//example.com", "1https://example.com", "https//example.com", "https://", "https:///",
  "https://:443", "https://?x", "https://#x",
];
const rows = inputs.map((input) => {
  let href = null;
  try {
    href = new URL(input).href;
  } catch {
    href = null;
  }
  return { input, href };
});
process.stdout.write(JSON.stringify(rows, null, 2) + "\n");
