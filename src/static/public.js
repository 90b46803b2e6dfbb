// The listeners' pages work without this; it adds Copy buttons and starts
// the player where the address says ("#t=1:23", "#t=83" or "?t=83").
(function () {
  'use strict';

  // "1:23", "1:02:03" or "83" as seconds; NaN for anything else.
  function seconds(text) {
    if (!/^\d+(:\d{1,2}){0,2}$/.test(text)) return NaN;
    return text.split(':').reduce(function (total, part) {
      return total * 60 + Number(part);
    }, 0);
  }

  function startTime() {
    var hash = /(?:^#|&)t=([^&]+)/.exec(window.location.hash);
    if (hash) return seconds(decodeURIComponent(hash[1]));
    var query = /[?&]t=([^&]+)/.exec(window.location.search);
    return query ? seconds(decodeURIComponent(query[1])) : NaN;
  }

  function seek(player, at) {
    if (!player || isNaN(at)) return;
    if (player.readyState >= 1) {
      player.currentTime = at;
      return;
    }
    player.addEventListener('loadedmetadata', function once() {
      player.removeEventListener('loadedmetadata', once);
      player.currentTime = at;
    });
    // Pressing play loads the file; until then nothing is fetched.
  }

  function startWhereAsked() {
    seek(document.getElementById('player'), startTime());
    window.addEventListener('hashchange', function () {
      seek(document.getElementById('player'), startTime());
    });
  }

  // Links that name a time ("#t=…") seek the page's player and play.
  function timeLinks() {
    document.addEventListener('click', function (event) {
      var link = event.target.closest ? event.target.closest('a[data-seek]') : null;
      var player = document.getElementById('player');
      if (!link || !player) return;
      var at = seconds(link.getAttribute('data-seek'));
      if (isNaN(at)) return;
      event.preventDefault();
      seek(player, at);
      var played = player.play();
      if (played && played.catch) played.catch(function () {});
    });
  }

  function copyButtons() {
    Array.prototype.forEach.call(document.querySelectorAll('button[data-copy-input]'), function (button) {
      var input = document.getElementById(button.getAttribute('data-copy-input'));
      if (!input || !navigator.clipboard) return;
      button.hidden = false;
      button.addEventListener('click', function () {
        navigator.clipboard.writeText(input.value).then(function () {
          button.textContent = 'Copied!';
          setTimeout(function () { button.textContent = 'Copy'; }, 1500);
        }, function () {});
      });
    });
  }

  copyButtons();
  startWhereAsked();
  timeLinks();
}());
