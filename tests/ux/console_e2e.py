#!/usr/bin/python3
"""End-to-end tests of the admin console: a running kiv driven by curl with a
cookie jar per user (and python3-websockets for the monitor).

usage: console_e2e.py --kiv <kiv binary> [unittest arguments]
"""
import argparse
import asyncio
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_peer import Curl, Server, cookie_suffix, digest, tempdir, with_accounts  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--kiv", required=True)
ARGS, REST = parser.parse_known_args()

MAX = 64 * 1024  # data.maxsize 64 KiB
HOSTILE = "<script>alert(1)</script>"


class ConsoleTest(unittest.TestCase):
    """One server with the accounts root (administrator) and view (observer)."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempdir("console_e2e_")
        cls.server = with_accounts(Server(ARGS.kiv, cls.dir, {"adminusername": "root", "adminpassword": "root-pw"}))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def browser(self, name, user=None, pwd=None):
        c = Curl(self.server, self.dir, name + str(id(self)))
        if user:
            self.assertEqual(c.login(user, pwd).status, 302)
        return c

    def program(self, user="root", pwd="root-pw"):
        return {"username": user, "password": pwd}

    def upload(self, name, content, c=None, headers=None):
        c = c or Curl(self.server, self.dir, "program")
        return c.request("/append/", form={"filename": name}, files={"file": ("f.bin", content)},
                         headers=headers or self.program(), origin=False)


class LoginTest(ConsoleTest):
    def test_login_sets_a_guarded_session_cookie(self):
        c = self.browser("login")
        self.assertIn("Login Failed", c.login("root", "wrong").text)
        self.assertIn("Login Failed", c.login("root", digest("root-pw")).text)  # never the digest here
        self.assertIn("Login Failed", c.login("nobody", "root-pw").text)
        a = c.login("root", "root-pw")
        self.assertEqual(a.status, 302)
        self.assertEqual(a.header("location"), "/")
        name = "t" + cookie_suffix(self.server.node_id())
        cookie = [v for v in a.headers["set-cookie"] if v.startswith(name + "=")]
        self.assertEqual(len(cookie), 1, a.headers)
        value, *attrs = [p.strip() for p in cookie[0].split(";")]
        self.assertRegex(value, "^" + name + "=[0-9A-F]{32}$")
        self.assertEqual(sorted(attrs), ["HttpOnly", "Max-Age=86400", "Path=/", "SameSite=Strict"])
        page = c.request("/")
        self.assertEqual(page.status, 200)
        self.assertIn('value="view"', page.text)
        # The login page itself.
        self.assertIn('name="pwd"', self.browser("anon").request("/login").text)

    def test_guards_without_a_session(self):
        c = self.browser("anon")
        for path in ["/file", "/filedata", "/fragment", "/monitor", "/r/x", "/defrag", "/rename"]:
            a = c.request(path)
            self.assertEqual((a.status, a.header("location")), (302, "/login"), path)
        self.assertEqual(c.request("/").header("location"), "/login")
        self.assertEqual(c.request("/append/x", files={"file": ("x", b"x")}).status, 401)
        self.assertEqual(c.request("/delete/x", method="DELETE").status, 401)
        bad = self.program("root", "nope")
        self.assertEqual(c.request("/append/x", files={"file": ("x", b"x")}, headers=bad).status, 401)

    def test_language(self):
        c = self.browser("lang", "root", "root-pw")
        self.assertIn("账号管理", c.request("/init").text)
        a = c.request("/lang?lang=en")
        self.assertEqual((a.status, a.header("location")), (302, "/"))
        lang = "l" + cookie_suffix(self.server.node_id())
        self.assertTrue(any(v.startswith(lang + "=en;") for v in a.headers["set-cookie"]))
        for path in ["/init", "/file", "/fragment", "/monitor", "/about"]:
            self.assertIn("Account Management", c.request(path).text, path)
        self.assertEqual(c.request("/lang?lang=fr").status, 302)
        self.assertIn("Account Management", c.request("/init").text)
        c.request("/lang?lang=zh")
        self.assertIn("账号管理", c.request("/init").text)

    def test_toolkit_files_carry_their_types(self):
        c = self.browser("anon")
        css = c.request("/bootstrap.css")
        self.assertEqual(css.status, 200)
        self.assertTrue(css.header("content-type").startswith("text/css"))
        self.assertIn(b"Bootstrap  v5.3.0-alpha1", css.body)
        js = c.request("/bootstrap.min.js")
        self.assertTrue(js.header("content-type").startswith("text/javascript"))
        self.assertGreater(len(js.body), 10000)
        about = c.request("/about")
        self.assertIn("版本 v1.0.8", about.text)


class ObserverTest(ConsoleTest):
    def test_observer_reads_but_changes_nothing(self):
        self.upload("obs/keep.txt", b"keep")
        v = self.browser("view", "view", "view-pw")
        for path in ["/file", "/fragment", "/monitor", "/init", "/about"]:
            self.assertEqual(v.request(path).status, 200, path)
        self.assertIn("obs/keep.txt", v.request("/filedata", data={"searchType": "2", "prevName": "obs/"}).text)
        self.assertEqual(v.request("/file", data={"limit": "0"}).text, '{"limit":%d}' % MAX)
        denied = '{"status":false, "desc":"limited authority"}'
        # Every change, with or without an "atype" value.
        self.assertIn("Permission Denied", v.request("/init?type=1", data={
            "adminName": "x", "adminPwd": "x", "adminType": "2"}).text)
        self.assertIn("Permission Denied", v.request("/init?type=2", data={"adminName": "root"}).text)
        self.assertIn("Permission Denied", v.request("/file", data={"atype": "1"}).text)
        self.assertEqual(v.request("/rename", data={"path": "obs/keep.txt", "newpath": "obs/moved"}).text, denied)
        self.assertEqual(v.request("/defrag", data={"node": "abc"}).text,
                         '{"status":false,"desc":"limited authority"}')
        self.assertEqual(v.request("/append/obs/new", files={"file": ("n", b"n")}).text, denied)
        self.assertEqual(v.request("/delete/", method="DELETE", form={"filename": "obs/keep.txt"}).text, denied)
        # The same with the observer's credentials in the headers.
        self.assertEqual(self.upload("obs/new", b"n", headers=self.program("view", "view-pw")).text, denied)
        p = Curl(self.server, self.dir, "viewprog")
        self.assertEqual(p.request("/delete/obs/keep.txt", method="DELETE", origin=False,
                                   headers=self.program("view", digest("view-pw"))).text, denied)
        self.assertIn("obs/keep.txt", v.request("/filedata", data={"searchType": "2", "prevName": "obs/"}).text)
        self.assertNotIn('"obs/new"', v.request("/filedata", data={"searchType": "2", "prevName": "obs/"}).text)
        self.assertEqual(p.request("/append/", headers=self.program("root", digest("root-pw")),
                                   files={"file": ("x", b"")}, origin=False).status, 200)


class CrossSiteTest(ConsoleTest):
    def test_cookie_changes_need_the_consoles_own_origin(self):
        self.upload("cs/a", b"a")
        c = self.browser("admin", "root", "root-pw")
        rename = {"path": "cs/a", "newpath": "cs/b"}
        for origin in [False, "http://evil.example", "null", "http://127.0.0.1:1"]:
            self.assertEqual(c.request("/rename", data=rename, origin=origin).status, 403, origin)
            self.assertEqual(c.request("/append/cs/x", files={"file": ("x", b"x")}, origin=origin).status, 403)
            self.assertEqual(c.request("/delete/cs/a", method="DELETE", origin=origin).status, 403)
            self.assertEqual(c.request("/defrag", data={"node": "x"}, origin=origin).status, 403)
            self.assertEqual(c.request("/init?type=1", origin=origin, data={
                "adminName": "evil", "adminPwd": "e", "adminType": "1"}).status, 403)
            self.assertEqual(c.request("/init?type=2", data={"adminName": "view"}, origin=origin).status, 403)
        self.assertNotIn('"evil"', c.request("/init").text)
        # A Referer of the console's own pages will do when there is no Origin.
        a = c.request("/rename", data=rename, origin=False, headers={"Referer": self.server.base + "/file"})
        self.assertEqual(a.text, '{"status":true}')
        self.assertEqual(c.request("/rename", data={"path": "cs/b", "newpath": "cs/a"}).text, '{"status":true}')
        # Programs authenticate by headers and send no Origin.
        self.assertEqual(self.upload("cs/c", b"c").status, 200)


class UploadTest(ConsoleTest):
    def test_upload_sizes_and_credentials(self):
        ok = self.upload("up/max", b"m" * MAX)
        self.assertEqual(ok.text, '{"status":true, "name":"up/max","size":%d}' % MAX)
        self.assertEqual(self.upload("up/over", b"o" * (MAX + 1)).text,
                         '{"status":false, "desc":"data oversize"}')
        digest_ok = self.upload("up/digest", b"d", headers=self.program("root", digest("root-pw").lower()))
        self.assertEqual(digest_ok.text, '{"status":true, "name":"up/digest","size":1}')
        self.assertEqual(self.upload("up/empty", b"").body, b"")

    def test_upload_names(self):
        p = Curl(self.server, self.dir, "names")
        h = self.program()
        a = p.request("/append/a%20b.txt", files={"file": ("ignored", b"1")}, headers=h, origin=False)
        self.assertEqual(a.json()["name"], "a%20b.txt")
        a = p.request("/append/", form={"filename": "a%20b.txt"}, files={"file": ("x", b"2")}, headers=h,
                      origin=False)
        self.assertEqual(a.json()["name"], "a b.txt")
        a = p.request("/append/", files={"file": ("from-browser.txt", b"3")}, headers=h, origin=False)
        self.assertEqual(a.json()["name"], "from-browser.txt")
        a = p.request("/append/", form={"filename": HOSTILE}, files={"file": ("x", b"4")}, headers=h,
                      origin=False)
        self.assertEqual(a.json()["name"], HOSTILE)
        a = p.request("/append/quote", form={"filename": 'q"\\'}, files={"file": ("x", b"5")}, headers=h,
                      origin=False)
        self.assertEqual(a.json()["name"], 'q"\\')
        self.assertEqual(p.request("/append/", form={"filename": "x"}, headers=h, origin=False).status, 200)

    def test_delete_and_rename(self):
        p = Curl(self.server, self.dir, "dr")
        h = self.program()
        self.upload("dr/one", b"1")
        self.upload("dr/two", b"2")
        self.assertEqual(p.request("/delete/dr/one", headers=h, origin=False).status, 405)
        self.assertEqual(p.request("/delete/dr/one", method="POST", headers=h, origin=False).status, 405)
        self.assertEqual(p.request("/delete/dr/none", method="DELETE", headers=h, origin=False).text,
                         '{"status":false, "desc":"not exist"}')
        c = self.browser("dr", "root", "root-pw")
        self.assertEqual(c.request("/rename", data={"path": "dr/one", "newpath": "dr/one"}).text,
                         '{"status":false, "desc":"parameter error"}')
        self.assertEqual(c.request("/rename", data={"path": "dr/one", "newpath": "dr/two"}).text,
                         '{"status":false, "desc":"the new path already exists"}')
        self.assertEqual(c.request("/rename", data={"path": "dr/none", "newpath": "dr/x"}).text,
                         '{"status":false, "desc":"not exist"}')
        self.assertEqual(c.request("/rename", data={"path": "dr%2Fone", "newpath": "dr/a%20b"}).text,
                         '{"status":true}')
        self.assertEqual(p.request("/delete/", method="DELETE", form={"filename": "dr/a b"}, headers=h,
                                   origin=False).text, '{"status":true, "name":"dr/a b"}')
        self.assertEqual(p.request("/delete/dr/two", method="delete", headers=h, origin=False).text,
                         '{"status":true, "name":"dr/two"}')
        listed = c.request("/filedata", data={"searchType": "2", "prevName": "dr/"})
        self.assertEqual(listed.body, b"")


class FileDataTest(ConsoleTest):
    def test_filedata_layout(self):
        self.upload("fd/" + HOSTILE, b"12345")
        self.upload("fd/b", b"1")
        c = self.browser("fd", "root", "root-pw")
        a = c.request("/filedata", data={"searchType": "2", "prevName": "fd/"})
        self.assertEqual(a.status, 200)
        # Times vary: check their form, then the rest byte for byte.
        times = re.findall(r'"Time":"([^"]*)"', a.text)
        self.assertEqual(len(times), 2)
        for t in times:
            self.assertRegex(t, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        ids = [int(i) for i in re.findall(r'"Id":(\d+)', a.text)]
        self.assertEqual(ids, sorted(ids, reverse=True))
        expected = ('{"CurrentNum":1,"ClientPort":0,"RevProxy":"","CliProtocol":"http://","TotalNum":2,"FS":['
                    '{"Id":%d,"Name":"fd/b","Time":"%s","Size":1},'
                    '{"Id":%d,"Name":"fd/<script>alert(1)</script>","Time":"%s","Size":5}]}'
                    % (ids[0], times[0], ids[1], times[1]))
        self.assertEqual(a.text, expected)

    def test_filedata_paging(self):
        for i in range(5):
            self.upload("pg/%d" % i, b"p")
        c = self.browser("pg", "root", "root-pw")
        first = c.request("/filedata", data={"searchType": "1", "pageNumber": "1", "pagecount": "2", "lastId": "0"})
        page = first.json()
        self.assertEqual(page["CurrentNum"], 1)
        self.assertEqual(len(page["FS"]), 2)
        last = page["FS"][-1]["Id"]
        nxt = c.request("/filedata", data={"searchType": "1", "pageNumber": "2", "pagecount": "2",
                                           "lastId": str(last)}).json()
        self.assertEqual(nxt["FS"][0]["Id"], last - 1)
        for fields in [{"searchType": "1", "pageNumber": "100000", "pagecount": "10"},
                       {"searchType": "1", "pageNumber": "9223372036854775807", "pagecount": "500"},
                       {"searchType": "1", "pageNumber": "1", "pagecount": "-1"},
                       {"searchType": "2", "prevName": ""},
                       {"searchType": "3"}]:
            a = c.request("/filedata", data=fields)
            self.assertEqual((a.status, a.body), (200, b""), fields)


class ReadTest(ConsoleTest):
    def test_stored_files_read_through_the_console_are_sandboxed(self):
        page = b"<html><script>document.title='owned'</script></html>"
        self.upload("rd/page.html", page)
        self.upload("rd/a b.md", b"# Title")
        c = self.browser("rd", "view", "view-pw")  # observers read too
        a = c.request("/r/rd/page.html")
        self.assertEqual((a.status, a.body), (200, page))
        self.assertEqual(a.header("content-type"), "text/html")
        self.assertEqual(a.header("content-security-policy"), "sandbox; frame-ancestors 'none'")
        self.assertEqual(a.header("x-content-type-options"), "nosniff")
        md = c.request("/r/rd/a%20b.md?md2html/1")
        self.assertEqual((md.status, md.header("content-type")), (200, "text/html"))
        self.assertIn(b"<h1>Title</h1>", md.body)
        missing = c.request("/r/rd/none")
        self.assertEqual((missing.status, missing.body), (404, b""))
        self.assertEqual(missing.header("content-security-policy"), "sandbox; frame-ancestors 'none'")
        root = c.request("/r/")
        self.assertEqual((root.status, root.body), (200, b""))


class FragmentTest(ConsoleTest):
    def test_defragment_a_retired_data_file(self):
        # 8 MiB data files: 130 uploads of 64 KiB (random, so they do not compress) retire the first one.
        contents = [os.urandom(MAX) for _ in range(130)]
        for i, content in enumerate(contents):
            self.assertIn('"status":true', self.upload("fr/%03d" % i, content).text)
        for i in range(0, 100, 2):
            self.upload_delete("fr/%03d" % i)
        c = self.browser("fr", "root", "root-pw")
        page = c.request("/fragment").text
        nodes = re.findall(r'data-node="([^"]+)"', page)
        self.assertEqual(len(nodes), 1, page)
        self.assertIn("只读", page)
        self.assertIn("读写中(禁止操作)", page)  # the current data file
        v = self.browser("frv", "view", "view-pw")
        self.assertEqual(v.request("/defrag", data={"node": nodes[0]}).text,
                         '{"status":false,"desc":"limited authority"}')
        self.assertEqual(c.request("/defrag", data={"node": "../" + nodes[0]}).text,
                         '{"status":false,"desc":"parameter error"}')
        self.assertEqual((c.request("/defrag", data={"node": ""}).body), b"")
        self.assertEqual(c.request("/defrag", data={"node": nodes[0]}).text, '{"status":true}')
        self.assertEqual(re.findall(r'data-node="([^"]+)"', c.request("/fragment").text), [])
        for i in range(1, 100, 2):
            self.assertEqual(c.request("/r/fr/%03d" % i).body, contents[i])

    def upload_delete(self, name):
        p = Curl(self.server, self.dir, "frdel")
        a = p.request("/delete/" + name, method="DELETE", headers=self.program(), origin=False)
        self.assertEqual(a.json()["status"], True)


class AccountsTest(ConsoleTest):
    def test_account_rules(self):
        c = self.browser("acc", "root", "root-pw")
        # Nobody changes his own type.
        c.request("/init?type=1", data={"adminName": "root", "adminPwd": "root-pw", "adminType": "2"})
        self.assertIn('value="view"', c.request("/init").text)
        # The last administrator stays while an observer exists.
        self.assertIn("failed,There cannot be only Observed users",
                      c.request("/init?type=2", data={"adminName": "root"}).text)
        # Types other than 1 and 2 are refused.
        c.request("/init?type=1", data={"adminName": "t3", "adminPwd": "x", "adminType": "3"})
        self.assertNotIn('value="t3"', c.request("/init").text)
        # A markup account name shows as text.
        c.request("/init?type=1", data={"adminName": HOSTILE, "adminPwd": "x", "adminType": "2"})
        page = c.request("/init").text
        self.assertNotIn(HOSTILE, page)
        self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt;", page)
        c.request("/init?type=2", data={"adminName": HOSTILE})
        self.assertNotIn("&lt;script&gt;", c.request("/init").text)

    def test_password_change_and_deletion_end_sessions(self):
        c = self.browser("acc2", "root", "root-pw")
        c.request("/init?type=1", data={"adminName": "temp", "adminPwd": "t1", "adminType": "2"})
        t = self.browser("temp", "temp", "t1")
        self.assertEqual(t.request("/file").status, 200)
        c.request("/init?type=1", data={"adminName": "temp", "adminPwd": "t2", "adminType": "2"})
        self.assertEqual(t.request("/file").header("location"), "/login")
        t = self.browser("temp2", "temp", "t2")
        c.request("/init?type=2", data={"adminName": "temp"})
        self.assertEqual(t.request("/file").header("location"), "/login")


class MonitorTest(ConsoleTest):
    def test_monitor_stream(self):
        import websockets
        c = self.browser("mon", "root", "root-pw")
        name = "t" + cookie_suffix(self.server.node_id())
        with open(c.jar) as f:
            sid = [line.split("\t")[-1].strip() for line in f if ("\t" + name + "\t") in line][0]
        url = "ws://127.0.0.1:%d/monitorData" % self.server.port

        async def run(cookie, interval, count):
            got = []
            headers = {"Cookie": "%s=%s" % (name, cookie)} if cookie else {}
            async with websockets.connect(url, origin=self.server.base, extra_headers=headers,
                                          open_timeout=30, close_timeout=1) as ws:
                try:
                    # A refused stream may be closed before the interval is even sent.
                    await ws.send(interval)
                    for _ in range(count):
                        got.append(await asyncio.wait_for(ws.recv(), 10))
                except (websockets.ConnectionClosed, asyncio.TimeoutError):
                    pass
            return got

        samples = asyncio.run(run(sid, "0", 2))
        self.assertEqual(len(samples), 2)
        keys = list(json.loads(samples[0]).keys())
        self.assertEqual(keys, ["Alloc", "TotalAlloc", "NumGC", "NumGoroutine", "NumCPU", "RamUsage",
                                "DiskFree", "CpuUsage"])
        self.assertEqual(asyncio.run(run(None, "1", 1)), [])
        self.assertEqual(asyncio.run(run(sid, "x", 1)), [])

        # At most 16 streams at once: a 17th is closed without a sample.
        async def crowd():
            headers = {"Cookie": "%s=%s" % (name, sid)}
            conns = [await websockets.connect(url, origin=self.server.base, extra_headers=headers, open_timeout=30,
                                              close_timeout=1) for _ in range(17)]
            for ws in conns[:16]:
                await ws.send("1")
            firsts = [await asyncio.wait_for(ws.recv(), 10) for ws in conns[:16]]
            await conns[16].send("1")
            try:
                extra = await asyncio.wait_for(conns[16].recv(), 10)
            except websockets.ConnectionClosed:
                extra = None
            await asyncio.gather(*(ws.close() for ws in conns))
            return firsts, extra

        firsts, extra = asyncio.run(crowd())
        self.assertEqual(len(firsts), 16)
        self.assertIsNone(extra)


class FreshStoreTest(unittest.TestCase):
    """A data directory without accounts: everything leads to the accounts page."""

    def test_first_account(self):
        d = tempdir("console_fresh_")
        server = Server(ARGS.kiv, d).start()
        try:
            c = Curl(server, d, "fresh")
            self.assertEqual(c.request("/file").header("location"), "/init")
            page = c.request("/")
            self.assertIn("no user is created for admin, create a management user first", page.text)
            self.assertNotIn("typeObserver", page.text)
            c.request("/init?type=1", data={"adminName": "first", "adminPwd": "f", "adminType": "2"})
            self.assertEqual(c.request("/file").header("location"), "/login")
            self.assertEqual(c.login("first", "f").status, 302)
            self.assertIn("Permission Denied", c.request("/init?type=1", data={
                "adminName": "second", "adminPwd": "s", "adminType": "1"}).text)
        finally:
            server.stop()
            shutil.rmtree(d, ignore_errors=True)

    def test_session_cookie_is_secure_over_tls(self):
        d = tempdir("console_tls_")
        cert, key = os.path.join(d, "c.pem"), os.path.join(d, "k.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
        server = Server(ARGS.kiv, d, {"adminusername": "root", "adminpassword": "root-pw",
                                      "admin.ssl_certificate": cert, "admin.ssl_certificate_key": key},
                        tls=True).start()
        try:
            a = Curl(server, d, "tls").request("/login", data={"type": "1", "name": "root", "pwd": "root-pw"},
                                               insecure=True)
            self.assertEqual(a.status, 302)
            self.assertIn("Secure", [p.strip() for p in a.headers["set-cookie"][0].split(";")])
        finally:
            server.stop()
            shutil.rmtree(d, ignore_errors=True)

    def test_default_password_warns(self):
        d = tempdir("console_init_")
        server = Server(ARGS.kiv, d, {"init": True}).start()
        try:
            admin = Curl(server, d, "init")
            self.assertEqual(admin.login("admin", "123").status, 302)
            self.assertIn('the account "admin" still has the default password: change it on the console\'s '
                          'accounts page by creating the account "admin" again with a new password',
                          server.output())
            # Doing as the line says silences it.
            admin.request("/init?type=1", data={"adminName": "admin", "adminPwd": "new-pw", "adminType": "1"})
            server.stop()
            server.start()
            self.assertEqual(Curl(server, d, "again").login("admin", "new-pw").status, 302)
            self.assertNotIn("default password", server.output())
        finally:
            server.stop()
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST, verbosity=2)
