// The file page: listing by page or prefix, upload, delete, rename and the image dialog.
(function () {
  "use strict";
  var L = JSON.parse(document.body.dataset.labels);
  var $ = function (id) { return document.getElementById(id); };
  var viewBase = null;  // fixed by the first listing answer
  // Shown for a file that does not load as an image.
  var FALLBACK = "data:image/svg+xml," + encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" width="60" height="60" viewBox="0 0 60 60">' +
    '<rect x="12" y="6" width="36" height="48" rx="3" fill="#e9ecef" stroke="#6c757d" stroke-width="2"/>' +
    '<path d="M20 22h20M20 30h20M20 38h12" stroke="#6c757d" stroke-width="2"/></svg>');

  // A stored name as one URL component, decoded again by the server.
  var enc = function (name) { return encodeURIComponent(name); };

  function form(fields) {
    var body = new URLSearchParams();
    Object.keys(fields).forEach(function (k) { body.append(k, fields[k]); });
    return body;
  }

  function send(url, method, body) {
    return fetch(url, { method: method, body: body, credentials: "same-origin" }).then(function (r) {
      return r.text().then(function (text) { return { status: r.status, text: text }; });
    });
  }

  // The answer's JSON, or a failure whose desc is the answer's text.
  function json(answer) {
    try { return JSON.parse(answer.text); } catch (e) { return { status: false, desc: answer.text || String(answer.status) }; }
  }

  function fileUrl(name) { return viewBase + enc(name); }

  function cell(tr, node) {
    var td = document.createElement("td");
    if (typeof node === "string") td.textContent = node; else td.appendChild(node);
    tr.appendChild(td);
    return td;
  }

  function button(text, cls, onclick) {
    var b = document.createElement("button");
    b.type = "button";
    b.className = "btn btn-sm " + cls + " me-1";
    b.textContent = text;
    b.addEventListener("click", onclick);
    return b;
  }

  function previewOf(f) {
    var img = document.createElement("img");
    img.height = 60;
    img.alt = "";
    img.onerror = function () { img.onerror = null; img.src = FALLBACK; };
    img.src = "/r/" + enc(f.Name) + "?mode/2/h/60/" + Date.now();
    var a = document.createElement("a");
    a.target = "_blank";
    a.rel = "noopener";
    a.appendChild(img);
    return a;
  }

  function rowOf(f) {
    var tr = document.createElement("tr");
    tr.dataset.id = f.Id;
    var link = document.createElement("a");
    link.target = "_blank";
    link.rel = "noopener";
    link.className = "file-name text-break";
    cell(tr, String(f.Id));
    cell(tr, link);
    cell(tr, String(f.Size));
    cell(tr, f.Time);
    var preview = previewOf(f);
    cell(tr, preview);
    var ops = document.createElement("div");
    ops.className = "text-nowrap";
    var show = function (name) {
      tr.dataset.name = name;
      link.textContent = name;
      link.href = preview.href = fileUrl(name);
    };
    show(f.Name);
    ops.appendChild(button(L.imageProcessing, "btn-outline-primary op-image", function () { openImage(tr.dataset.name); }));
    ops.appendChild(button(L.rename, "btn-outline-secondary op-rename", function () { openRename(tr.dataset.name, show); }));
    ops.appendChild(button(L.del, "btn-outline-danger op-delete", function () { remove(tr.dataset.name, tr); }));
    cell(tr, ops);
    return tr;
  }

  function fill(page) {
    var body = $("files").tBodies[0];
    body.textContent = "";
    if (!page) return;
    if (viewBase === null) {
      viewBase = page.RevProxy ? page.RevProxy : page.CliProtocol + location.hostname + ":" + page.ClientPort + "/";
      if (viewBase.charAt(viewBase.length - 1) !== "/") viewBase += "/";
    }
    $("totalNum").value = page.TotalNum;
    $("pageNumber").value = page.CurrentNum;
    (page.FS || []).forEach(function (f) { body.appendChild(rowOf(f)); });
  }

  function list(fields) {
    fields.pagecount = $("pagecount").value;
    $("searchType").value = fields.searchType;
    send("/filedata", "POST", form(fields)).then(function (a) {
      if (a.status !== 200) { alert(json(a).desc); return; }
      fill(a.text ? JSON.parse(a.text) : null);
    }).catch(function (e) { console.error(e); });
  }

  function pageNumber() { return parseInt($("pageNumber").value, 10) || 0; }
  function lastShownId() {
    var rows = $("files").tBodies[0].rows;
    return rows.length ? rows[rows.length - 1].dataset.id : "0";
  }

  $("search").addEventListener("click", function () { list({ searchType: 1, pageNumber: pageNumber() }); });
  $("prevPage").addEventListener("click", function () { list({ searchType: 1, pageNumber: pageNumber() - 1 }); });
  $("nextPage").addEventListener("click", function () {
    $("lastId").value = lastShownId();
    list({ searchType: 1, pageNumber: pageNumber() + 1, lastId: $("lastId").value });
    $("lastId").value = "0";
  });
  $("prefixSearch").addEventListener("click", function () {
    var prefix = $("prevName").value;
    if (prefix) list({ searchType: 2, prevName: prefix });
  });

  // ---- upload
  $("chooseFile").addEventListener("click", function () { $("file").click(); });
  function showChosen() {
    var f = $("file").files[0];
    $("chosenName").textContent = f ? f.name : "";
    $("chosen").classList.toggle("d-none", !f);
  }
  $("file").addEventListener("change", showChosen);
  $("removeFile").addEventListener("click", function () { $("file").value = ""; showChosen(); });

  function sizeText(n) { return n > 1048576 ? (n / 1048576).toFixed(2) + "MB" : (n / 1024).toFixed(2) + "KB"; }

  $("upload").addEventListener("click", function () {
    var f = $("file").files[0];
    if (!f) return;
    send("/file", "POST", form({ limit: "0" })).then(function (a) {
      var limit = json(a).limit || 0;
      if (limit > 0 && f.size > limit) { alert("data oversize: " + sizeText(limit)); return; }
      var data = new FormData();
      data.append("file", f, f.name);
      var path = $("filepath").value;
      if (path) data.append("filename", enc(path));
      return send("/append/", "POST", data).then(function (a) {
        var r = json(a);
        if (r.status) {
          alert("File Upload Sucessful:" + r.name);
          $("file").value = "";
          $("filepath").value = "";
          showChosen();
        } else {
          alert("File Upload Failed " + r.desc);
        }
      });
    }).catch(function (e) { console.error(e); });
  });

  // ---- delete
  function remove(name, tr) {
    if (!confirm("Confirm to delete the file？")) return;
    var data = new FormData();
    data.append("filename", name);
    send("/delete/", "DELETE", data).then(function (a) {
      var r = json(a);
      if (r.status) tr.remove(); else alert("Failed to delete file：" + r.desc);
    }).catch(function (e) { console.error(e); });
  }

  // ---- rename
  var renameDialog = new bootstrap.Modal($("renameDialog"));
  var renaming = null;
  function openRename(name, show) {
    renaming = { name: name, show: show };
    $("renameTitle").textContent = name;
    $("newpath").value = "";
    renameDialog.show();
  }
  $("renameSubmit").addEventListener("click", function () {
    var r0 = renaming, newpath = $("newpath").value;
    send("/rename", "POST", form({ path: enc(r0.name), newpath: enc(newpath) })).then(function (a) {
      var r = json(a);
      if (r.status) { r0.show(newpath); renameDialog.hide(); } else { alert("file rename failed:" + r.desc); }
    }).catch(function (e) { console.error(e); });
  });

  // ---- image processing
  var imageDialog = new bootstrap.Modal($("imageDialog"));
  var img = $("imageView");
  var st = null;
  function imageAddress() {
    var q = "?mode/0";
    if (st.w !== st.w0 || st.h !== st.h0) q += "/scale/" + st.w + "x" + st.h;
    if (st.grey) q += "/grey/1";
    if (st.invert) q += "/invert/1";
    if (st.angle) q += "/rotate/" + st.angle;
    if (st.blur) q += "/blur/" + st.blur;
    if (st.fliph) q += "/fliph/1";
    if (st.flipv) q += "/flipv/1";
    if (st.format) q += "/format/" + st.format;
    return fileUrl(st.name) + q;
  }
  function reload() {
    var address = imageAddress();
    $("imageTitle").textContent = address;
    img.src = address;
  }
  img.addEventListener("load", function () {
    if (st && !st.w0) { st.w = st.w0 = img.naturalWidth; st.h = st.h0 = img.naturalHeight; }
  });
  img.addEventListener("error", function () {
    if (!st || img.src === FALLBACK) return;
    img.src = FALLBACK;
    alert("Not image");
  });
  function openImage(name) {
    st = { name: name, angle: 0, w: 0, h: 0, w0: 0, h0: 0, grey: false, invert: false, blur: 0, fliph: false, flipv: false, format: "" };
    $("copyNotice").textContent = "";
    reload();
    imageDialog.show();
  }
  var ops = {
    lrot: function () { st.angle += 10; },
    rrot: function () { st.angle -= 10; },
    zoomin: function () { st.w += Math.round(st.w0 / 10); st.h += Math.round(st.h0 / 10); },
    zoomout: function () {
      var w = st.w - Math.round(st.w0 / 10), h = st.h - Math.round(st.h0 / 10);
      if (w > 0 && h > 0) { st.w = w; st.h = h; }
    },
    fliph: function () { st.fliph = !st.fliph; },
    flipv: function () { st.flipv = !st.flipv; },
    invert: function () { st.invert = !st.invert; },
    grey: function () { st.grey = !st.grey; },
    blur: function () { st.blur += 0.5; },
    sharpen: function () { st.blur = Math.max(0, st.blur - 0.5); }
  };
  $("imageTools").addEventListener("click", function (e) {
    var b = e.target.closest("button");
    if (!b || !st) return;
    if (b.dataset.op) ops[b.dataset.op]();
    if (b.dataset.format) st.format = st.format === b.dataset.format ? "" : b.dataset.format;
    reload();
  });
  $("copyUrl").addEventListener("click", function () {
    var notice = $("copyNotice");
    if (!navigator.clipboard) { notice.textContent = "Cannot copy to clipboard, https is required"; return; }
    navigator.clipboard.writeText($("imageTitle").textContent).then(function () {
      notice.textContent = "Text copied to clipboard";
    }, function (e) { notice.textContent = "Text copied to clipboard failed:" + e; });
  });
})();
