// The console's marker-pack panel: which markers the app keeps for recognition without the server.
// Uses call() and the signed-in token of console.js; loads whenever the console is shown.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);

  async function loadPack() {
    const [chosen, listed] = await Promise.all([call('GET', 'marker-pack'), call('GET', 'markers')]);
    if (chosen.status !== 200 || listed.status !== 200) {
      $('pack-status').textContent = explain(chosen.status !== 200 ? chosen : listed);
      return;
    }
    const named = new Set(chosen.data.all ? [] : chosen.data.markers);
    $('pack-all').checked = chosen.data.all;
    $('pack-named').checked = !chosen.data.all;
    const box = $('pack-markers');
    box.textContent = '';
    for (const marker of listed.data.markers) {
      const label = document.createElement('label');
      const input = document.createElement('input');
      input.type = 'checkbox';
      input.value = marker.uid;
      input.checked = named.has(marker.uid);
      label.appendChild(input);
      label.appendChild(document.createTextNode(' ' + marker.name));
      box.appendChild(label);
    }
    $('pack-status').textContent = chosen.data.all ? 'В пакете все маркеры.' :
      'В пакете отмеченные маркеры: ' + named.size + '.';
  }

  async function savePack() {
    const all = $('pack-all').checked;
    const markers = [...$('pack-markers').querySelectorAll('input:checked')].map((i) => i.value);
    if (!all && markers.length === 0) {
      $('pack-status').textContent = 'Отметьте хотя бы один маркер или выберите «Все маркеры».';
      return;
    }
    const body = JSON.stringify(all ? { all: true } : { all: false, markers });
    const result = await call('POST', 'marker-pack', body);
    $('pack-status').textContent = result.status === 200 ? 'Выбор сохранён.' : explain(result);
    if (result.status === 200) await loadPack();
  }

  $('pack-save').addEventListener('click', savePack);
  new MutationObserver(() => {
    if (!$('console').hidden) loadPack();
  }).observe($('console'), { attributes: true, attributeFilter: ['hidden'] });
})();
