// The monitor page: a WebSocket to /monitorData that adds one row per sample.
(function () {
  "use strict";
  var $ = function (id) { return document.getElementById(id); };
  var ws = null;
  var count = 0;
  function stop() {
    if (ws) { ws.onclose = null; ws.close(); ws = null; }
  }
  function addRow(s) {
    var tr = document.createElement("tr");
    [++count, Math.round(s.Alloc / 1048576), Math.round(s.TotalAlloc / 1048576), s.NumGC, s.NumGoroutine,
     s.NumCPU, s.DiskFree, (s.RamUsage * 100).toFixed(2) + "%", s.CpuUsage.toFixed(2) + "%"].forEach(function (v) {
      var td = document.createElement("td");
      td.textContent = String(v);
      tr.appendChild(td);
    });
    $("samples").tBodies[0].appendChild(tr);
  }
  $("start").addEventListener("click", function () {
    stop();
    var interval = $("stime").value;
    ws = new WebSocket((location.protocol === "https:" ? "wss:" : "ws:") + "//" + location.host + "/monitorData");
    ws.onopen = function () { ws.send(interval); };
    ws.onmessage = function (e) { if (e.data) addRow(JSON.parse(e.data)); };
    ws.onerror = function (e) { console.error(e); };
  });
  $("stop").addEventListener("click", stop);
  $("clear").addEventListener("click", function () { $("samples").tBodies[0].textContent = ""; count = 0; });
})();
