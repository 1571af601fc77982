// The fragmentation page: one defragmentation at a time, on confirmation.
(function () {
  "use strict";
  var L = JSON.parse(document.body.dataset.labels);
  document.getElementById("fragments").addEventListener("click", function (e) {
    var b = e.target.closest("button.defrag");
    if (!b) return;
    var node = b.dataset.node;
    if (!confirm(L.defragConfirm.replace("%s", "[" + node + "]"))) return;
    var label = b.textContent;
    b.textContent = "defragmenting...";
    b.disabled = true;
    var body = new URLSearchParams();
    body.append("node", node);
    fetch("/defrag", { method: "POST", body: body, credentials: "same-origin" }).then(function (r) {
      return r.text();
    }).then(function (text) {
      b.textContent = label;
      b.disabled = false;
      var ok = false;
      try { ok = JSON.parse(text).status === true; } catch (err) { ok = false; }
      if (ok) location.reload(); else alert("defragment failed");
    }).catch(function (err) {
      b.textContent = label;
      b.disabled = false;
      console.error(err);
    });
  });
})();
