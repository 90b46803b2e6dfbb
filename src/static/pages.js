// The pages' behaviour beyond plain HTML. Every form works without it; with it
// uploads show their progress and can be cancelled, files the server would
// refuse for their size are not sent, leaving the page during an upload asks
// first, messages passed back in the address are shown, and a refused
// settings form keeps what was typed.
(function () {
  'use strict';

  var kKeptPrefix = 'echomill-kept:';

  function each(selector, action) {
    Array.prototype.forEach.call(document.querySelectorAll(selector), action);
  }

  // "950 bytes", "4.2 MB": the units the dashboard uses.
  function formatBytes(bytes) {
    if (bytes < 1000) {
      return bytes + (bytes === 1 ? ' byte' : ' bytes');
    }
    var units = ['KB', 'MB', 'GB'];
    var value = bytes / 1000;
    var unit = 0;
    while (value >= 999.5 && unit + 1 < units.length) {
      value /= 1000;
      unit += 1;
    }
    return (value < 99.95 ? value.toFixed(1) : value.toFixed(0)) + ' ' + units[unit];
  }

  function formatSeconds(seconds) {
    seconds = Math.max(0, Math.round(seconds));
    if (seconds < 60) {
      return seconds + ' s';
    }
    var minutes = Math.floor(seconds / 60);
    return minutes + ' min ' + (seconds % 60) + ' s';
  }

  function showChosenNames() {
    each('.file-upload input[type="file"]', function (input) {
      input.addEventListener('change', function () {
        var target = document.getElementById(input.id + '_name');
        if (target && input.files && input.files.length > 0) {
          target.textContent = input.files[0].name;
        }
      });
    });
  }

  // The page names the largest form and the account's room, with the words
  // the server would refuse a form with: files past either are not sent,
  // and the file input says why.
  function checkChosenSizes(form) {
    var limits = [['data-max-upload', 'data-too-large'], ['data-room', 'data-over-quota']]
      .filter(function (names) { return form.hasAttribute(names[0]); })
      .map(function (names) {
        return { most: Number(form.getAttribute(names[0])), message: form.getAttribute(names[1]) };
      });
    if (limits.length === 0) {
      return;
    }
    var inputs = Array.prototype.slice.call(form.querySelectorAll('input[type="file"]'));
    // The files of every input count together, as the server counts them.
    function check(changed) {
      var total = inputs.reduce(function (sum, input) {
        return Array.prototype.reduce.call(input.files || [], function (bytes, file) {
          return bytes + file.size;
        }, sum);
      }, 0);
      var exceeded = limits.filter(function (limit) { return total > limit.most; })[0];
      inputs.forEach(function (input) {
        input.setCustomValidity(input === changed && exceeded ? exceeded.message : '');
      });
      if (exceeded) {
        changed.reportValidity();
      }
    }
    inputs.forEach(function (input) {
      input.addEventListener('change', function () {
        check(input);
      });
    });
  }

  function confirmBeforeSubmit() {
    each('form[data-confirm]', function (form) {
      form.addEventListener('submit', function (event) {
        if (!window.confirm(form.getAttribute('data-confirm'))) {
          event.preventDefault();
          event.stopImmediatePropagation();
        }
      });
    });
  }

  // A field whose change has consequences beyond the page (the slug moves
  // the feed) asks first, once it had a value; an unchanged one never asks.
  function confirmChanges() {
    each('[data-confirm-change]', function (field) {
      if (!field.form) {
        return;
      }
      field.form.addEventListener('submit', function (event) {
        var typed = field.value.trim();
        if (field.defaultValue === '' || typed === '' || typed === field.defaultValue) {
          return;
        }
        if (!window.confirm(field.getAttribute('data-confirm-change'))) {
          event.preventDefault();
          event.stopImmediatePropagation();
        }
      });
    });
  }

  function keptKey(form) {
    return kKeptPrefix + form.getAttribute('action');
  }

  function keptFields(form) {
    var fields = {};
    Array.prototype.forEach.call(form.elements, function (element) {
      if (!element.name || element.type === 'file' || element.type === 'submit' ||
          element.type === 'button') {
        return;
      }
      if (element.type === 'checkbox' || element.type === 'radio') {
        fields[element.name + '=' + element.value] = element.checked;
      } else {
        fields[element.name] = element.value;
      }
    });
    return fields;
  }

  function restoreFields(form, fields) {
    Array.prototype.forEach.call(form.elements, function (element) {
      if (!element.name || element.type === 'file') {
        return;
      }
      if (element.type === 'checkbox' || element.type === 'radio') {
        var key = element.name + '=' + element.value;
        if (Object.prototype.hasOwnProperty.call(fields, key)) {
          element.checked = fields[key];
        }
      } else if (Object.prototype.hasOwnProperty.call(fields, element.name)) {
        element.value = fields[element.name];
      }
    });
  }

  // Storage may be switched off; the form then simply comes back as stored.
  function storage() {
    try {
      return window.sessionStorage;
    } catch (ignored) {
      return null;
    }
  }

  function rememberWhatWasTyped(form) {
    var store = storage();
    if (store) {
      try {
        store.setItem(keptKey(form), JSON.stringify(keptFields(form)));
      } catch (ignored) {
        // full or refused: nothing to keep
      }
    }
  }

  // After a refusal the server sends the dashboard back with an error in the
  // address; what was typed comes back from this tab's storage.
  function takeBackWhatWasTyped(refused) {
    var store = storage();
    if (!store) {
      return;
    }
    each('form[data-keep-on-error]', function (form) {
      var saved = store.getItem(keptKey(form));
      store.removeItem(keptKey(form));
      if (refused && saved) {
        try {
          restoreFields(form, JSON.parse(saved));
        } catch (ignored) {
          // a damaged entry is dropped
        }
      }
    });
  }

  // Settings answer with a redirect that carries "?error=…" or "?success=…".
  function showAddressMessages() {
    var errorBlock = document.getElementById('flash-error');
    if (!errorBlock) {
      return;
    }
    var params = new URLSearchParams(window.location.search);
    var blocks = { error: 'flash-error', success: 'flash-success' };
    var present = false;
    Object.keys(blocks).forEach(function (key) {
      if (!params.has(key)) {
        return;
      }
      present = true;
      var message = params.get(key).replace(/\+/g, ' ').replace(/%20/g, ' ');
      if (message === '') {
        return;
      }
      var block = document.getElementById(blocks[key]);
      block.textContent = message;
      block.classList.remove('hidden');
    });
    var error = params.get('error') || '';
    takeBackWhatWasTyped(params.has('error'));
    var slug = document.getElementById('podcast_slug');
    if (slug && /slug/.test(error)) {
      slug.setAttribute('aria-invalid', 'true');
      slug.setAttribute('aria-describedby', 'flash-error podcast_slug_hint');
    }
    if (present) {
      history.replaceState(null, '', window.location.pathname);
    }
  }

  // A form sent back refused opens at its message, wherever the page was
  // scrolled when it was sent (an upload's answer replaces the page in
  // place), and the keyboard starts at the field the message is about.
  function showFormProblem() {
    var problem = document.getElementById('form-error');
    if (!problem) {
      return;
    }
    problem.scrollIntoView({ block: 'start' });
    var marked = document.querySelector('main [aria-invalid="true"]');
    if (marked) {
      marked.focus({ preventScroll: true });
    }
  }

  // The settings lie below the episodes: a refused save shows its message
  // over the form it is about, in sight.
  function showSettingsProblem() {
    var block = document.getElementById('flash-error');
    var fold = document.querySelector('details.settings-fold');
    if (!block || !fold || block.classList.contains('hidden')) {
      return;
    }
    fold.open = true;
    fold.parentNode.insertBefore(block, fold);
    block.scrollIntoView({ block: 'start' });
  }

  // Shown only where copying can work; the address itself is always there.
  function copyButtons() {
    if (!navigator.clipboard) {
      return;
    }
    each('button[data-copy]', function (button) {
      button.hidden = false;
      button.addEventListener('click', function () {
        var source = document.getElementById(button.getAttribute('data-copy'));
        if (!source) {
          return;
        }
        navigator.clipboard.writeText(source.textContent.trim()).then(function () {
          button.textContent = 'Copied!';
          setTimeout(function () {
            button.textContent = 'Copy';
          }, 1500);
        }, function () {});
      });
    });
  }

  // A new episode starts at the current time, to the minute, on the clock
  // of the show's time zone, in which the server reads it.
  function defaultPublicationTime() {
    var field = document.getElementById('published_at');
    if (!field || field.value !== '') {
      return;
    }
    function pad(number, width) {
      return String(number).padStart(width, '0');
    }
    var now = new Date();
    var zone = field.getAttribute('data-time-zone');
    if (zone && window.Intl) {
      try {
        var parts = {};
        new Intl.DateTimeFormat('en-US', {
          timeZone: zone, hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit',
          hour: '2-digit', minute: '2-digit'
        }).formatToParts(now).forEach(function (part) {
          parts[part.type] = part.value;
        });
        field.value = pad(parts.year, 4) + '-' + parts.month + '-' + parts.day + 'T' +
          parts.hour + ':' + parts.minute;
        return;
      } catch (ignored) {
        // a zone this browser does not know: its own clock, as before
      }
    }
    field.value = pad(now.getFullYear(), 4) + '-' + pad(now.getMonth() + 1, 2) + '-' +
      pad(now.getDate(), 2) + 'T' + pad(now.getHours(), 2) + ':' + pad(now.getMinutes(), 2);
  }

  // Until the podcaster saves a time zone, the browser's own is proposed.
  function proposeBrowserZone() {
    var zone = '';
    try {
      zone = Intl.DateTimeFormat().resolvedOptions().timeZone || '';
    } catch (ignored) {
      return;
    }
    each('select[data-propose-browser-zone]', function (select) {
      Array.prototype.forEach.call(select.options, function (option) {
        if (option.value === zone) {
          select.value = zone;
        }
      });
    });
  }

  // What a normal submission would have shown: the page the redirect leads
  // to, or the answer itself (a form shown again with its error).
  function showAnswer(xhr, sentTo) {
    if (xhr.responseURL && xhr.responseURL !== sentTo) {
      window.location.assign(xhr.responseURL);
      return;
    }
    var type = xhr.getResponseHeader('Content-Type') || '';
    document.open();
    if (/^text\/html/i.test(type)) {
      document.write(xhr.responseText);
      document.close();
      return;
    }
    document.write('<!DOCTYPE html><html lang="en"><head><title></title></head><body><pre></pre></body></html>');
    document.close();
    document.title = xhr.status + ' ' + xhr.statusText;
    document.querySelector('pre').textContent = xhr.responseText;
  }

  function uploadWithProgress(form) {
    var box = form.querySelector('.upload-progress');
    var submit = form.querySelector('[type="submit"]');
    if (!box || !submit || !window.FormData || !window.XMLHttpRequest) {
      return;
    }
    var bar = box.querySelector('progress');
    var status = box.querySelector('.upload-status');
    var cancel = box.querySelector('.upload-cancel');
    var sending = null;

    function settle(message) {
      sending = null;
      submit.disabled = false;
      cancel.hidden = true;
      bar.value = 0;
      bar.textContent = '0%';
      status.textContent = message;
    }

    cancel.addEventListener('click', function () {
      if (sending) {
        sending.abort();
      }
    });

    // Leaving the page would cut the upload off, and it would have to start over.
    window.addEventListener('beforeunload', function (event) {
      if (sending) {
        event.preventDefault();
        event.returnValue = '';
      }
    });

    form.addEventListener('submit', function (event) {
      // A button with its own action (Preview) sends the form there as the
      // browser does, into its own tab, uploading nothing.
      if (event.defaultPrevented || (event.submitter && event.submitter.hasAttribute('formaction'))) {
        return;
      }
      event.preventDefault();
      if (sending) {
        return;
      }
      if (form.hasAttribute('data-keep-on-error')) {
        rememberWhatWasTyped(form);
      }
      var xhr = new XMLHttpRequest();
      var sentTo = form.action;
      var started = Date.now();
      sending = xhr;
      xhr.open('POST', sentTo);
      xhr.upload.addEventListener('progress', function (progress) {
        if (!progress.lengthComputable || progress.total === 0) {
          return;
        }
        var percent = Math.floor(progress.loaded * 100 / progress.total);
        var elapsed = (Date.now() - started) / 1000;
        var rate = elapsed > 0 ? progress.loaded / elapsed : 0;
        var left = rate > 0 ? (progress.total - progress.loaded) / rate : 0;
        bar.value = percent;
        bar.textContent = percent + '%';
        status.textContent = percent + '% · ' + formatBytes(progress.loaded) + ' of ' +
          formatBytes(progress.total) + ' sent' +
          (progress.loaded < progress.total ? ' · about ' + formatSeconds(left) + ' left' : '');
      });
      // Once every byte is out the server may already be storing it, so
      // Cancel could no longer promise that nothing is kept.
      xhr.upload.addEventListener('load', function () {
        cancel.hidden = true;
        status.textContent = '100% · ' + status.textContent.replace(/^\d+% · /, '')
          .replace(/ · about .* left$/, '') + ' · waiting for the server';
      });
      xhr.addEventListener('load', function () {
        sending = null;
        showAnswer(xhr, sentTo);
      });
      xhr.addEventListener('error', function () {
        settle('The upload failed: the connection to the server was lost. Nothing was stored.');
      });
      xhr.addEventListener('abort', function () {
        settle('Upload cancelled. Nothing was stored.');
      });
      submit.disabled = true;
      cancel.hidden = false;
      box.hidden = false;
      status.textContent = 'Starting the upload…';
      var data = new FormData(form);
      // The button pressed ("Save as draft") is part of what was asked.
      if (event.submitter && event.submitter.name) {
        data.append(event.submitter.name, event.submitter.value);
      }
      xhr.send(data);
    });
  }

  function start() {
    showChosenNames();
    confirmBeforeSubmit();
    confirmChanges();
    proposeBrowserZone();
    showAddressMessages();
    showSettingsProblem();
    showFormProblem();
    copyButtons();
    defaultPublicationTime();
    each('form[data-keep-on-error]:not([data-progress])', function (form) {
      form.addEventListener('submit', function () {
        rememberWhatWasTyped(form);
      });
    });
    each('form[data-progress]', checkChosenSizes);
    each('form[data-progress]', uploadWithProgress);
  }

  start();
})();
