#!/usr/bin/python3
"""The console in a real browser: headless Chromium driven by Selenium logs in,
creates accounts, uploads, lists, opens the image dialog, renames, deletes,
switches language and watches the monitor. A file and an account named like a
script show as text on every page in both languages. A screenshot of each page
is kept under screenshots/ in the test's build directory.

usage: console_browser.py --kiv <kiv binary> [unittest arguments]
"""
import argparse
import os
import shutil
import struct
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_peer import Curl, Server, tempdir  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import (NoAlertPresentException, StaleElementReferenceException,  # noqa: E402
                                        WebDriverException)
from selenium.webdriver.chrome.service import Service as ChromeService  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as EC  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--kiv", required=True)
ARGS, REST = parser.parse_known_args()

HOSTILE = "<script>alert(1)</script>"
SHOTS = os.path.join(os.getcwd(), "screenshots")


def png(width, height):
    """A small RGB PNG."""
    rows = b""
    for y in range(height):
        rows += b"\x00" + b"".join(bytes((x * 255 // width, y * 255 // height, 128)) for x in range(width))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempdir("console_browser_")
        cls.server = Server(ARGS.kiv, cls.dir, {"adminusername": "root", "adminpassword": "root-pw"},
                            client=True).start()
        os.makedirs(SHOTS, exist_ok=True)
        opts = webdriver.ChromeOptions()
        opts.binary_location = "/usr/bin/chromium"
        for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--window-size=1400,1000", "--user-data-dir=" + tempfile.mkdtemp(dir=cls.dir)]:
            opts.add_argument(flag)
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        cls.driver = webdriver.Chrome(service=ChromeService("/usr/bin/chromedriver"), options=opts)
        cls.driver.set_page_load_timeout(60)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.server.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    # ---- helpers
    def go(self, path):
        self.driver.get(self.server.base + path)

    def wait(self, cond, timeout=20):
        # A page that reloads under a condition makes its elements stale, or (while the
        # new document loads) unknown to the inspector: try again until the timeout.
        return WebDriverWait(self.driver, timeout,
                             ignored_exceptions=[StaleElementReferenceException, WebDriverException]).until(cond)

    def css(self, selector):
        return self.driver.find_element(By.CSS_SELECTOR, selector)

    def shot(self, name):
        self.driver.save_screenshot(os.path.join(SHOTS, name + ".png"))

    def accept_alert(self):
        alert = self.wait(EC.alert_is_present())
        text = alert.text
        alert.accept()
        return text

    def assert_no_alert(self):
        try:
            text = self.driver.switch_to.alert.text
            self.fail("unexpected alert: " + text)
        except NoAlertPresentException:
            pass

    def assert_styled(self):
        """The stylesheet applied: the navigation bar is Bootstrap's dark grey."""
        color = self.driver.execute_script(
            "return getComputedStyle(document.querySelector('nav.navbar')).backgroundColor")
        self.assertEqual(color, "rgb(33, 37, 41)")

    def rows(self):
        return self.driver.find_elements(By.CSS_SELECTOR, "#files tbody tr")

    def row_named(self, name):
        for tr in self.rows():
            if tr.get_attribute("data-name") == name:
                return tr
        return None

    def search(self):
        self.css("#search").click()
        self.wait(lambda d: len(self.rows()) > 0)

    def upload(self, path_on_disk, custom_path):
        field = self.css("#file")
        self.driver.execute_script("arguments[0].classList.remove('d-none')", field)
        field.send_keys(path_on_disk)
        filepath = self.css("#filepath")
        filepath.clear()
        filepath.send_keys(custom_path)
        self.css("#upload").click()
        return self.accept_alert()

    # ---- the walk
    def test_console_in_a_browser(self):
        d = self.driver
        self.go("/login")
        self.shot("01-login-zh")
        self.css("input[name=name]").send_keys("root")
        self.css("input[name=pwd]").send_keys("root-pw")
        self.css("form button[type=submit]").click()
        self.wait(EC.presence_of_element_located((By.ID, "createForm")))
        self.assert_styled()

        # Accounts: an observer, and one named like a script.
        for name in ["watcher", HOSTILE]:
            self.css("input[name=adminName]").send_keys(name)
            self.css("input[name=adminPwd]").send_keys("pw-" + str(len(name)))
            self.css("#typeObserver").click()
            self.css("#createForm button[type=submit]").click()
            self.wait(lambda d: name in [e.get_attribute("value") for e in
                                         d.find_elements(By.CSS_SELECTOR, "form.account input[name=adminName]")])
        self.assert_no_alert()
        self.shot("02-accounts-zh")

        # Files: upload an image and a file named like a script.
        image = os.path.join(self.dir, "pic.png")
        with open(image, "wb") as f:
            f.write(png(40, 30))
        text = os.path.join(self.dir, "note.txt")
        with open(text, "wb") as f:
            f.write(b"just text")
        self.go("/file")
        self.assert_styled()
        self.assertTrue(self.upload(image, "img/pic.png").startswith("File Upload Sucessful:img/pic.png"))
        self.assertTrue(self.upload(text, HOSTILE).startswith("File Upload Sucessful:" + HOSTILE))
        self.search()
        self.assert_no_alert()
        self.assertIsNotNone(self.row_named("img/pic.png"))
        hostile_row = self.row_named(HOSTILE)
        self.assertIsNotNone(hostile_row)
        self.assertEqual(hostile_row.find_element(By.CSS_SELECTOR, "a.file-name").text, HOSTILE)
        self.wait(lambda d: d.execute_script(
            "return Array.from(document.querySelectorAll('#files img')).every(i => i.complete)"))
        self.shot("03-files-zh")

        # The image dialog shows the stored image through the client file service.
        self.row_named("img/pic.png").find_element(By.CSS_SELECTOR, ".op-image").click()
        self.wait(EC.visibility_of_element_located((By.ID, "imageDialog")))
        self.wait(lambda d: d.execute_script("return document.getElementById('imageView').naturalWidth") == 40)
        self.css("#imageTools [data-op=lrot]").click()
        self.assertIn("/rotate/10", self.css("#imageTitle").text)
        self.shot("04-image-dialog")
        self.css("#imageDialog .modal-footer button").click()
        self.wait(EC.invisibility_of_element_located((By.ID, "imageDialog")))

        # Rename, then delete.
        self.row_named("img/pic.png").find_element(By.CSS_SELECTOR, ".op-rename").click()
        self.wait(EC.visibility_of_element_located((By.ID, "newpath")))
        self.css("#newpath").send_keys("img/renamed pic.png")
        self.css("#renameSubmit").click()
        self.wait(lambda d: self.row_named("img/renamed pic.png") is not None)
        self.wait(EC.invisibility_of_element_located((By.ID, "renameDialog")))
        self.row_named("img/renamed pic.png").find_element(By.CSS_SELECTOR, ".op-delete").click()
        self.assertEqual(self.accept_alert(), "Confirm to delete the file？")
        self.wait(lambda d: self.row_named("img/renamed pic.png") is None)
        self.search()
        self.assertIsNone(self.row_named("img/renamed pic.png"))
        self.assertIsNotNone(self.row_named(HOSTILE))

        # Every page in both languages: styled, names as text, no script run.
        for lang in ["zh", "en"]:
            self.go("/lang?lang=" + lang)
            for n, path in enumerate(["/init", "/file", "/fragment", "/monitor", "/about"]):
                self.go(path)
                self.assert_styled()
                self.assert_no_alert()
                if path == "/file":
                    self.search()
                    self.assertEqual(self.row_named(HOSTILE).find_element(By.CSS_SELECTOR, "a.file-name").text,
                                     HOSTILE)
                if path == "/init":
                    self.assertIn(HOSTILE, [e.get_attribute("value") for e in
                                            d.find_elements(By.CSS_SELECTOR, "form.account input")])
                    label = "Account Management" if lang == "en" else "账号管理"
                    self.assertEqual(self.css("a.nav-link.active").text, label)
                self.shot("%02d-%s%s" % (10 + n, lang, path.replace("/", "-")))
        self.go("/login")
        self.assertEqual(self.css("h5").text, "Login")
        self.shot("20-login-en")

        # The monitor: rows arrive once a second.
        self.go("/monitor")
        stime = self.css("#stime")
        stime.clear()
        stime.send_keys("1")
        self.css("#start").click()
        self.wait(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#samples tbody tr")) >= 2, timeout=30)
        cells = [td.text for td in d.find_elements(By.CSS_SELECTOR, "#samples tbody tr:first-child td")]
        self.assertEqual(cells[0], "1")
        self.assertTrue(cells[7].endswith("%") and cells[8].endswith("%"), cells)
        self.css("#stop").click()
        self.shot("21-monitor-en")

        # No page was refused a resource for its type.
        problems = [e["message"] for e in d.get_log("browser")
                    if "MIME type" in e["message"] or "Refused" in e["message"]]
        self.assertEqual(problems, [])

    # ---- a stored page on the client port, same host, while the administrator is logged in
    def test_a_stored_page_on_the_client_port_cannot_use_the_console(self):
        d = self.driver
        self.go("/login")
        self.css("input[name=name]").send_keys("root")
        self.css("input[name=pwd]").send_keys("root-pw")
        self.css("form button[type=submit]").click()
        self.wait(EC.presence_of_element_located((By.ID, "createForm")))
        program = Curl(self.server, self.dir, "xsite")
        creds = {"username": "root", "password": "root-pw"}
        for name, content in [("xsite/keep.txt", b"keep"), ("xsite/attack.html", attack_page(self.server.port)),
                              ("xsite/pic.png", png(40, 30))]:
            a = program.request("/append/", form={"filename": name}, files={"file": ("f", content)},
                                headers=creds, origin=False)
            self.assertIn('"status":true', a.text)
        client = "http://127.0.0.1:%d" % self.server.client_port
        d.get(client + "/xsite/attack.html")
        self.wait(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-done") == "1", timeout=60)
        self.shot("30-stored-page-on-the-client-port")
        # The page rendered and its script ran.
        self.assertEqual(self.css("#title").text, "A stored page")
        import json
        got = json.loads(self.css("#out").text)
        self.assertEqual(got, {"page": "blocked", "filedata": "blocked", "rename": "blocked", "delete": "blocked",
                               "monitor": "refused"})
        # The console in a frame of the page: refused by the browser.
        d.switch_to.frame(self.css("#frame"))
        self.assertNotIn("createForm", d.page_source)
        self.assertNotIn("file-name", d.page_source)
        d.switch_to.default_content()
        # Nothing changed: the console itself lists the file under its name.
        self.go("/filedata?searchType=2&prevName=xsite/")
        listed = d.find_element(By.TAG_NAME, "body").text
        self.assertIn('"xsite/keep.txt"', listed)
        self.assertNotIn("moved", listed)
        # A stored image still shows when opened from the client port.
        d.get(client + "/xsite/pic.png")
        self.assertEqual(d.execute_script("return document.images[0].naturalWidth"), 40)

    # ---- a stored page with a module script, fetch() of another stored file and storage
    def test_a_stored_page_works_as_stored(self):
        d = self.driver
        program = Curl(self.server, self.dir, "asstored")
        creds = {"username": "root", "password": "root-pw"}
        page = (b'<!doctype html><html><body><h1 id="title">Stored</h1><pre id="out"></pre>'
                b'<script type="module" src="app.js"></script></body></html>')
        app = (b'import {greeting} from "./lib.js";\n'
               b'const out = {greeting};\n'
               b'try { out.data = (await (await fetch("data.json")).json()).v; } catch (e) { out.data = String(e); }\n'
               b'try { localStorage.setItem("k", "kept"); out.storage = localStorage.getItem("k"); }\n'
               b'catch (e) { out.storage = String(e); }\n'
               b'out.origin = location.origin;\n'
               b'document.getElementById("out").textContent = JSON.stringify(out);\n'
               b'document.body.setAttribute("data-done", "1");\n')
        for name, content in [("asstored/page.html", page), ("asstored/app.js", app),
                              ("asstored/lib.js", b'export const greeting = "hello";\n'),
                              ("asstored/data.json", b'{"v": 42}')]:
            a = program.request("/append/", form={"filename": name}, files={"file": ("f", content)},
                                headers=creds, origin=False)
            self.assertIn('"status":true', a.text)
        client = "http://127.0.0.1:%d" % self.server.client_port
        d.get(client + "/asstored/page.html")
        self.wait(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-done") == "1", timeout=60)
        import json
        got = json.loads(self.css("#out").text)
        self.assertEqual(got, {"greeting": "hello", "data": 42, "storage": "kept", "origin": client})


def attack_page(console_port):
    """A stored page whose script tries, with the administrator's cookies, to read
    the console and to change what it holds; it writes what it got into #out."""
    return ("""<!doctype html><html><body><h1 id="title">A stored page</h1><pre id="out"></pre>
<iframe id="frame" src="C/file"></iframe>
<script>
const C = "C";
const out = {};
async function attempt(name, path, opts) {
  try {
    const r = await fetch(C + path, Object.assign({credentials: "include"}, opts || {}));
    out[name] = "read " + r.status + ": " + (await r.text()).slice(0, 60);
  } catch (e) {
    out[name] = "blocked";
  }
}
function monitor() {
  return new Promise(done => {
    const ws = new WebSocket(C.replace("http:", "ws:") + "/monitorData");
    const end = () => { clearTimeout(timer); done(); };
    const timer = setTimeout(() => { out.monitor = out.monitor || "silent"; ws.close(); end(); }, 5000);
    ws.onopen = () => ws.send("1");
    ws.onmessage = m => { out.monitor = "read: " + String(m.data).slice(0, 40); end(); };
    ws.onclose = () => { out.monitor = out.monitor || "refused"; end(); };
  });
}
const form = {"Content-Type": "application/x-www-form-urlencoded"};
(async () => {
  await attempt("page", "/file");
  await attempt("filedata", "/filedata?searchType=2&prevName=xsite/");
  await attempt("rename", "/rename", {method: "POST", headers: form,
                                      body: "path=xsite/keep.txt&newpath=xsite/moved.txt"});
  await attempt("delete", "/delete/xsite/keep.txt", {method: "DELETE"});
  try {  // the answer cannot be read, but the request goes
    await fetch(C + "/rename", {method: "POST", mode: "no-cors", credentials: "include", headers: form,
                                body: "path=xsite/keep.txt&newpath=xsite/moved.txt"});
  } catch (e) {}
  await monitor();
  document.getElementById("out").textContent = JSON.stringify(out);
  document.body.setAttribute("data-done", "1");
})();
</script></body></html>""").replace('"C', '"http://127.0.0.1:%d' % console_port).encode()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST, verbosity=2)
